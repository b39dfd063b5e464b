"""What the Python benchmarks share: node ids in the form korvel loads and queries, timing and
the process's own resource use."""

import resource
import statistics
import time

import numpy as np
import pyarrow as pa


def id_array(ints: np.ndarray) -> pa.Array:
    """Node ids as 16 raw bytes: a UUID whose last 8 bytes hold the number, big-endian."""
    raw = np.zeros((len(ints), 16), dtype=np.uint8)
    raw[:, 8:] = ints.astype(">u8").view(np.uint8).reshape(-1, 8)
    return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), len(ints), [None, pa.py_buffer(raw.tobytes())])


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
