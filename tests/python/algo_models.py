"""Plain-Python models of label propagation, Louvain and FastRP, written from their rules alone, over
the projection korvel builds without labels: nodes in ascending id order, each node's outgoing
entries in ascending destination order (one edge type). Used by the algorithm tests as oracles for
exact results."""

import math

import numpy as np


def projection(ids, edges):
    """(nodes, adjacency): adjacency[i] is the list of (j, weight) of node i, in list order."""
    nodes = sorted(ids)
    index = {v: i for i, v in enumerate(nodes)}
    adjacency = [[] for _ in nodes]
    for (a, b), w in sorted(edges, key=lambda e: (ids[e[0][0]], ids[e[0][1]])):
        adjacency[index[ids[a]]].append((index[ids[b]], float(w)))
    return nodes, adjacency


def first_seen_numbers(values):
    numbers = {}
    return [numbers.setdefault(v, len(numbers)) for v in values]


def label_propagation(adjacency, max_iterations=10):
    n = len(adjacency)
    near = [set() for _ in range(n)]
    for s, entries in enumerate(adjacency):
        for t, _ in entries:
            if s != t:
                near[s].add(t)
                near[t].add(s)
    label = list(range(n))
    for _ in range(max_iterations):
        changed = False
        for v in range(n):
            if not near[v]:
                continue
            counts = {}
            for u in near[v]:
                counts[label[u]] = counts.get(label[u], 0) + 1
            top = max(counts.values())
            if counts.get(label[v], 0) != top:
                label[v] = min(l for l, c in counts.items() if c == top)
                changed = True
        if not changed:
            break
    return first_seen_numbers(label)


def louvain(adjacency, max_levels=10, max_iterations=10, tolerance=0.0001):
    n = len(adjacency)
    m = 0.0
    self_loop = [0.0] * n
    lists = [[] for _ in range(n)]
    for s, entries in enumerate(adjacency):
        for t, w in entries:
            m += w
            if t == s:
                self_loop[s] += w
            else:
                lists[s].append((t, w))
                lists[t].append((s, w))
    if n == 0 or not m > 0:
        return list(range(n))
    mapping = list(range(n))
    best_q = -math.inf
    level = 1
    while True:
        size = len(lists)
        k = []
        for i in range(size):
            total = 0.0
            for _, w in lists[i]:
                total += w
            k.append(total + 2.0 * self_loop[i])
        comm = list(range(size))
        tot = list(k)
        moved_level = False
        for _ in range(max(max_iterations, 1)):
            moved = False
            for i in range(size):
                cur = comm[i]
                weights = {}
                for j, w in lists[i]:
                    weights[comm[j]] = weights.get(comm[j], 0.0) + w
                tot[cur] -= k[i]
                best = cur
                if lists[i]:
                    best_gain = weights.get(cur, 0.0) - tot[cur] * k[i] / (2.0 * m)
                    for c in sorted(c for c in weights if c != cur):
                        gain = weights[c] - tot[c] * k[i] / (2.0 * m)
                        if gain > best_gain + 2.0 ** -52:
                            best, best_gain = c, gain
                tot[best] += k[i]
                if best != cur:
                    comm[i] = best
                    moved = True
            if not moved:
                break
            moved_level = True
        comm = first_seen_numbers(comm)
        count = max(comm) + 1
        mapping = [comm[c] for c in mapping]
        internal = [0.0] * count
        totals = [0.0] * count
        for i in range(size):
            c = comm[i]
            internal[c] += self_loop[i]
            for j, w in lists[i]:
                if comm[j] == c:
                    internal[c] += 0.5 * w
            totals[c] += k[i]
        q = -0.0
        for c in range(count):
            q += internal[c] / m - (totals[c] / (2.0 * m)) ** 2
        if not moved_level or count == size:
            break
        if tolerance > q - best_q:
            break
        best_q = q
        if level == max(max_levels, 1):
            break
        new_self = [0.0] * count
        new_lists = []
        for c in range(count):
            sums = {}
            for i in (i for i in range(size) if comm[i] == c):
                new_self[c] += self_loop[i]
                for j, w in lists[i]:
                    if comm[j] == c:
                        new_self[c] += 0.5 * w
                    else:
                        sums[comm[j]] = sums.get(comm[j], 0.0) + w
            new_lists.append(sorted(sums.items()))
        lists, self_loop = new_lists, new_self
        level += 1
    return first_seen_numbers(mapping)


MASK = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15
F = np.float32


def mix(x):
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK
    return x ^ (x >> 31)


def normalise(x):
    total = F(0.0)
    for c in x:
        total = F(c * c) + total
    if total > 0:
        return (x / np.sqrt(total)).astype(F)
    return x


def fast_rp(adjacency, iteration_weights=(0.0, 1.0, 1.0, 1.0), dimension=256, seed=42, normalization_strength=0.0):
    n = len(adjacency)
    lists = [[] for _ in range(n)]
    for s, entries in enumerate(adjacency):
        for t, _ in entries:
            lists[s].append(t)
            lists[t].append(s)
    weights = [F(w) for w in iteration_weights]
    previous = []
    for i in range(n):
        state = mix((((i * GOLDEN) & MASK) ^ seed) + GOLDEN & MASK)
        vector = np.zeros(dimension, dtype=F)
        for j in range(dimension):
            u = (mix((state + GOLDEN + j) & MASK) >> 11) * 2.0 ** -53
            vector[j] = F(1.7320508) if u < 1 / 6 else F(-1.7320508) if u < 1 / 3 else F(0.0)
        previous.append(normalise(vector))
    embedding = [np.zeros(dimension, dtype=F) for _ in range(n)]
    if weights[0] != 0.0:
        embedding = [(previous[i] * weights[0] + embedding[i]).astype(F) for i in range(n)]
    strength = float(F(normalization_strength))
    for t in range(1, len(weights)):
        fresh = []
        for i in range(n):
            out = np.zeros(dimension, dtype=F)
            own = max(float(len(lists[i])), 1.0)
            for j in lists[i]:
                factor = F(max(float(len(lists[j])), 1.0) ** strength / own)
                out = (previous[j] * factor + out).astype(F)
            fresh.append(normalise(out))
        if weights[t] != 0.0:
            embedding = [(fresh[i] * weights[t] + embedding[i]).astype(F) for i in range(n)]
        previous = fresh
    return embedding
