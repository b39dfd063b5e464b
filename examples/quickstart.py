"""The korvel quickstart: grows into the main job as the client gains its methods."""

import korvel


def main() -> None:
    print(f"korvel {korvel.__version__}")


if __name__ == "__main__":
    main()
