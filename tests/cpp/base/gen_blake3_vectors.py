"""Prints the BLAKE3 test table of blake3_test.cc from an independent implementation.

Inputs are the published test-vector inputs: bytes i % 251 for the listed lengths.
Run with the project venv (blake3 is pinned in scripts/requirements.txt):
    .venv/bin/python tests/cpp/base/gen_blake3_vectors.py
"""
from blake3 import blake3

LENGTHS = [0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097, 5120, 5121,
           6144, 6145, 7168, 7169, 8192, 8193, 16384, 31744, 102400]

for n in LENGTHS:
    data = bytes(i % 251 for i in range(n))
    print(f'      {{{n}, "{blake3(data).hexdigest()}"}},')
