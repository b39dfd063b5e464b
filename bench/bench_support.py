"""What the Python benchmarks share: node ids in the form korvel loads and queries, input tables
written for korvel and kuzu, timing, the process's own resource use, and running each compared system in a child process of its own."""

import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq


def id_array(ints: np.ndarray) -> pa.Array:
    """Node ids as 16 raw bytes: a UUID whose last 8 bytes hold the number, big-endian."""
    raw = np.zeros((len(ints), 16), dtype=np.uint8)
    raw[:, 8:] = ints.astype(">u8").view(np.uint8).reshape(-1, 8)
    return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), len(ints), [None, pa.py_buffer(raw.tobytes())])


def write_table(folder: str, name: str, keys: np.ndarray, columns: dict, id_property: bool = False) -> None:
    """Two copies: korvel's with 16-byte node ids (and the `id` property beside them when asked),
    kuzu's keyed by integer `id`."""
    korvel_columns = {"node_id": id_array(keys), **({"id": keys} if id_property else {}), **columns}
    pq.write_table(pa.table(korvel_columns), f"{folder}/{name}_k.parquet")
    pq.write_table(pa.table({"id": keys, **columns}), f"{folder}/{name}.parquet")


def write_edges(folder: str, name: str, src: np.ndarray, dst: np.ndarray) -> None:
    """Two copies: korvel's ends as 16-byte node ids, kuzu's as integer keys."""
    pq.write_table(pa.table({"src": id_array(src), "dst": id_array(dst)}), f"{folder}/{name}_k.parquet")
    pq.write_table(pa.table({"src": src, "dst": dst}), f"{folder}/{name}.parquet")


def uuid_text(k: int) -> str:
    """The id text of key k, as `id_array` stores it."""
    h = f"{k:032x}"
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"


def timed(run, repeat: int) -> tuple[float, object]:
    """The median wall time of `repeat` calls in milliseconds, and the last call's answer."""
    times, answer = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        answer = run()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times), answer


def rss_mib() -> float:
    """The process's resident memory now, in MiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def cpu_s() -> float:
    """The process's user and system CPU seconds so far."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def compared_systems(*builds: tuple[str, str]) -> list[tuple[str, str, str]]:
    """(label, system, PYTHONPATH) of each system to run: korvel, each extra korvel build of
    `builds` ((label, environment variable naming its PYTHONPATH)) whose variable is set, then kuzu."""
    path = os.environ.get("PYTHONPATH", "")
    systems = [("korvel", "korvel", path)]
    systems += [(label, "korvel", os.environ[var]) for label, var in builds if os.environ.get(var)]
    systems.append(("kuzu", "kuzu", path))
    return systems


def run_children(script: str, systems: list, folder: str, base: str | None) -> dict:
    """Runs `script --child <system> <folder> <db>` for each system, each over a new database
    folder under `base`; the last line a child prints is its result, as JSON. A child that fails
    is reported and left out."""
    runs = {}
    for label, system, path in systems:
        with tempfile.TemporaryDirectory(dir=base) as db:
            env = dict(os.environ, PYTHONPATH=path)
            done = subprocess.run([sys.executable, script, "--child", system, folder, db],
                                  env=env, capture_output=True, text=True)
            if done.returncode != 0:
                print(f"{label} failed:\n{done.stderr[-2000:]}", file=sys.stderr)
                continue
            runs[label] = json.loads(done.stdout.strip().splitlines()[-1])
    return runs
