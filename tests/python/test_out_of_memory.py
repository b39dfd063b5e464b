"""A load that the machine refuses memory for fails with an error, in a process that goes on, and
leaves the store as its last commit left it. The refusal comes from a limit on the
process's address space, set in a child process just above what it already uses."""
import json
import os
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(
    """
    import json, resource, sys
    import numpy as np, pyarrow as pa, pyarrow.parquet as pq
    import korvel

    folder = sys.argv[1]

    def write(path, first, n):
        ids = np.zeros((n, 16), dtype=np.uint8)
        ids[:, 8:] = np.arange(first, first + n).astype(">u8").view(np.uint8).reshape(-1, 8)
        vec = (np.arange(n * 384) % 1000 / 8).astype(np.float32)
        pq.write_table(pa.table({
            "node_id": pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), n, [None, pa.py_buffer(ids.tobytes())]),
            "vec": pa.FixedSizeListArray.from_arrays(pa.array(vec), 384),
        }), path)

    def count(c):
        return c.cypher("MATCH (d:Doc) RETURN count(*) AS n").rows()[0]["n"]

    def limited(headroom_mib, action):
        # Just above what the process has mapped: the work cannot take the memory it needs.
        size = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size + (headroom_mib << 20), hard))
        try:
            action()
            return None
        except (RuntimeError, MemoryError) as e:
            return str(e)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    # The first load is large enough that every worker thread the second needs is running already:
    # a thread that first starts when memory is gone cannot be given its thread-local storage,
    # which the C library answers with an abort. The second needs far more than the first left free.
    write(f"{folder}/first.parquet", 1, 20000)
    write(f"{folder}/big.parquet", 100000, 100000)
    uri = f"file://{folder}/db?ns=g"
    c = korvel.Client(uri)
    c.load_parquet_nodes("Doc", f"{folder}/first.parquet")
    c.commit()
    out = {}
    out["error"] = limited(200, lambda: c.load_parquet_nodes("Doc", f"{folder}/big.parquet"))
    c.commit()
    out["count"] = count(c)
    c.flush()
    out["after flush"] = count(c)
    del c
    out["reopened"] = count(korvel.Client(uri))
    print(json.dumps(out))
    """
)


def run_child(tmp_path):
    # One malloc arena and Arrow on malloc: no allocator keeps address space reserved ahead, where
    # the load could grow past the limit unseen.
    env = dict(os.environ, MALLOC_ARENA_MAX="1", ARROW_DEFAULT_MEMORY_POOL="system")
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path)], capture_output=True, text=True, timeout=300,
                          env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_a_load_out_of_memory_fails_and_drops_only_what_it_staged(tmp_path):
    out = run_child(tmp_path)
    assert out["error"] == "korvel storage error: io error: out of memory during a Parquet load: an allocation failed"
    assert out["count"] == out["after flush"] == out["reopened"] == 20000
