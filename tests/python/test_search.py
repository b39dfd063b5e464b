"""The search procedures through Cypher: exact vector search against numpy brute force, BM25 against
an independent model of its formula and of the tokenizer (exact scores), and the vector-index query's
missing-index path."""

import math
import random
import unicodedata
import uuid

import numpy as np
import pytest

PLACEMENTS = ["memtable", "flushed"]


def ids_for(n, seed):
    rng = random.Random(seed)
    return [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(n)]


def place(client, placement):
    client.commit()
    if placement == "flushed":
        client.flush()


# ---- Vector search


def brute_force(matrix, query, metric, k):
    x = matrix.astype(np.float64)
    q = query.astype(np.float64)
    if metric == "dot":
        scores = x @ q
        order = np.argsort(-scores, kind="stable")
    elif metric == "euclidean":
        scores = np.sqrt(((x - q) ** 2).sum(axis=1))
        order = np.argsort(scores, kind="stable")
    else:
        scores = (x @ q) / (np.sqrt((x * x).sum(axis=1)) * np.sqrt(q @ q))
        order = np.argsort(-scores, kind="stable")
    return [(int(i), float(scores[i])) for i in order[:k]]


@pytest.mark.parametrize("placement", PLACEMENTS)
@pytest.mark.parametrize("metric", ["cosine", "dot", "euclidean"])
def test_vector_search_matches_numpy(mem_client, placement, metric):
    rng = np.random.default_rng(7)
    matrix = rng.standard_normal((300, 16)).astype(np.float32)
    # Ids ascending with the row number, so numpy's stable order is the node-id order of ties.
    ids = [str(uuid.UUID(int=i + 1)) for i in range(len(matrix))]
    mem_client.merge_nodes("Doc", [{"id": i, "v": row.tolist()} for i, row in zip(ids, matrix)])
    mem_client.upsert_node("Doc", str(uuid.UUID(int=10**6)), {"title": "no vector"})
    place(mem_client, placement)
    for _ in range(3):
        query = rng.standard_normal(16).astype(np.float32)
        rows = mem_client.cypher(
            "CALL search.vector({label: 'Doc', property: 'v', query: $q, metric: $m, k: 12}) "
            "YIELD node, score RETURN node._id AS id, score",
            {"q": query.tolist(), "m": metric},
        ).rows()
        expected = brute_force(matrix, query, metric, 12)
        assert [r["id"] for r in rows] == [ids[i] for i, _ in expected]
        assert [r["score"] for r in rows] == pytest.approx([s for _, s in expected], rel=1e-12, abs=1e-12)


def test_vector_index_query_without_a_declared_index(mem_client):
    mem_client.merge_nodes("Doc", [{"id": str(uuid.UUID(int=1)), "v": [1.0, 0.0]}])
    mem_client.commit()
    with pytest.raises(RuntimeError) as e:
        mem_client.cypher("CALL db.index.vector.queryNodes('docs', 3, [1.0, 0.0]) YIELD node RETURN node")
    assert str(e.value) == "Cypher execution error: EvalError: no vector index named `docs` at [0..0)"


# ---- BM25: an independent model of the tokenizer and the scoring


def is_cjk(c):
    cp = ord(c)
    return (0x3040 <= cp <= 0x30FF or 0x3400 <= cp <= 0x4DBF or 0x4E00 <= cp <= 0x9FFF or 0xF900 <= cp <= 0xFAFF
            or 0xAC00 <= cp <= 0xD7AF or 0x20000 <= cp <= 0x2A6DF)


def is_word_char(c):
    # The corpus below holds no combining marks, where "alphabetic" and str.isalpha() part ways.
    return c.isalpha() or unicodedata.category(c) in ("Nd", "Nl", "No")


def run_tokens(run):
    out = []
    i = 0
    while i < len(run):
        j = i
        while j < len(run) and is_cjk(run[j]) == is_cjk(run[i]):
            j += 1
        part = run[i:j]
        if not is_cjk(part[0]) or len(part) == 1:
            out.append(part.lower())
        else:
            out.extend(part[m:m + 2].lower() for m in range(len(part) - 1))
        i = j
    return out


def runs(text):
    """(run, character after it or None) for each maximal run of word characters."""
    out, start = [], None
    for i, c in enumerate(text + "\0"):
        if i < len(text) and is_word_char(c):
            start = i if start is None else start
        elif start is not None:
            out.append((text[start:i], text[i] if i < len(text) else None))
            start = None
    return out


def tokenize(text):
    return [t for run, _ in runs(text) for t in run_tokens(run)]


def parse_query(text):
    terms, phrases, prefixes = set(), [], set()
    for n, segment in enumerate(text.split('"')):
        if n % 2:
            if tokenize(segment):
                phrases.append(tokenize(segment))
            continue
        for run, after in runs(segment):
            tokens = run_tokens(run)
            if after == "*":
                prefixes.add(tokens[-1])
                tokens = tokens[:-1]
            terms.update(tokens)
    return terms, phrases, prefixes


def has_phrase(tokens, phrase):
    return any(tokens[i:i + len(phrase)] == phrase for i in range(len(tokens) - len(phrase) + 1))


def utf8_key(s):
    return s.encode()


def bm25_model(docs, properties, query, k=None):
    """docs: (id, properties dict). Best first, ties by id bytes."""
    properties = sorted(set(properties), key=utf8_key)
    terms, phrases, prefixes = parse_query(query)
    if not terms and not phrases and not prefixes:
        return []
    vocabulary = set(terms) | {t for p in phrases for t in p}
    documents = []
    for node_id, props in docs:
        texts = [props[p] for p in properties if isinstance(props.get(p), str)]
        if texts:
            documents.append((node_id, tokenize(" ".join(texts))))
    n = len(documents)
    df = {t: sum(1 for _, toks in documents if t in toks) for t in vocabulary}
    prefix_df = {}
    for _, toks in documents:
        for t in set(toks):
            if any(t.encode().startswith(p.encode()) for p in prefixes):
                prefix_df[t] = prefix_df.get(t, 0) + 1
    idf = lambda d: math.log(((n - d) + 0.5) / (d + 0.5) + 1)  # noqa: E731
    scored = {t: idf(df[t]) for t in vocabulary}
    for p in sorted(prefixes, key=utf8_key):
        expansions = sorted((t for t in prefix_df if t.encode().startswith(p.encode())), key=utf8_key)[:64]
        for t in expansions:
            scored.setdefault(t, idf(prefix_df[t]))
    avgdl = max(sum(len(t) for _, t in documents) / n, 1.0) if n else 1.0
    out = []
    for node_id, toks in documents:
        matched = any(t in toks for t in vocabulary) or any(
            t.encode().startswith(p.encode()) for t in toks for p in prefixes)
        if not matched or not all(has_phrase(toks, p) for p in phrases):
            continue
        total = 0.0
        for term in sorted(scored, key=utf8_key):
            tf = toks.count(term)
            if tf:
                total += (tf * 2.5 * scored[term]) / (((len(toks) / avgdl) * 0.75 + 0.25) * 1.5 + tf)
        if total > 0:
            out.append((node_id, total))
    out.sort(key=lambda e: (-e[1], uuid.UUID(e[0]).bytes))
    return out if k is None else out[:k]


WORDS = ["graph", "Graph", "graphs", "graphviz", "database", "Café", "café", "naïve", "Émile", "ÉCOLE", "zoë",
         "東京都庁", "データベース", "서울", "2024", "x²", "quick", "brown", "fox", "Straße", "déjà-vu", "e-mail"]
QUERIES = ["graph", "GRAPH database", "graph*", "caf*", "café", "émile école", "東京", "京都", "データ",
           "\"quick brown\" fox", "\"brown fox", "déjà*", "straße", "x²", "2024 zoë", "e-mail", "?!", "fox fox",
           "ser* 서울", "\"graph database\""]


def make_docs(seed, n=120):
    rng = random.Random(seed)
    ids = ids_for(n, seed)
    docs = []
    for i in ids:
        props = {}
        for name in ("title", "body"):
            roll = rng.random()
            if roll < 0.75:
                props[name] = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(0, 12)))
            elif roll < 0.85:
                props[name] = rng.randrange(100)  # not text: ignored
        docs.append((i, props))
    return docs


@pytest.mark.parametrize("placement", PLACEMENTS)
def test_bm25_matches_the_model_exactly(mem_client, placement):
    docs = make_docs(11)
    mem_client.merge_nodes("Note", [{"id": i, **props} for i, props in docs])
    place(mem_client, placement)
    for properties in (["body"], ["title", "body", "title"]):
        for query in QUERIES:
            rows = mem_client.cypher(
                "CALL search.bm25({label: 'Note', text_properties: $p, query: $q}) "
                "YIELD node, score RETURN node._id AS id, score",
                {"p": properties, "q": query},
            ).rows()
            assert [(r["id"], r["score"]) for r in rows] == bm25_model(docs, properties, query), (properties, query)
    rows = mem_client.cypher(
        "CALL search.bm25({label: 'Note', text_property: 'body', query: 'graph', k: 3}) YIELD node RETURN node._id AS id"
    ).rows()
    assert [r["id"] for r in rows] == [i for i, _ in bm25_model(docs, ["body"], "graph", 3)]


def test_bm25_tokenizer_cases(mem_client):
    texts = {1: "Ünïcode TEXT in Straße", 2: "東京都庁に行く", 3: "graph graphs graphviz", 4: "naïve café"}
    mem_client.merge_nodes("Note", [{"id": str(uuid.UUID(int=n)), "body": t} for n, t in texts.items()])
    mem_client.commit()

    def hits(query):
        rows = mem_client.cypher(
            "CALL search.bm25({label: 'Note', text_property: 'body', query: $q}) YIELD node RETURN node._id AS id",
            {"q": query},
        ).rows()
        return [uuid.UUID(r["id"]).int for r in rows]

    assert hits("ünïcode straße") == [1]
    assert hits("京都") == [2]       # CJK text is cut into overlapping pairs
    assert hits("東京都") == [2]
    assert hits("GRAPH*") == [3]
    assert hits("NAÏVE") == [4]
    assert hits("naive") == []      # accents are kept, only case is folded


def test_hybrid_fuses_the_two_searches(mem_client):
    """search.hybrid against its own legs run as search.vector and search.bm25, fused here."""
    rng = random.Random(3)
    docs = make_docs(5, n=60)
    vectors = {i: [rng.uniform(-1, 1) for _ in range(4)] for i, _ in docs}
    mem_client.merge_nodes("Note", [{"id": i, "v": vectors[i], **props} for i, props in docs])
    mem_client.commit()
    params = {"q": [0.5, -0.25, 1.0, 0.0], "t": "graph café"}

    def leg(call):
        rows = mem_client.cypher(call + " YIELD node, score RETURN node._id AS id, score", params).rows()
        return [(r["id"], r["score"]) for r in rows]

    dense = leg("CALL search.vector({label: 'Note', property: 'v', query: $q, k: 16})")
    sparse = leg("CALL search.bm25({label: 'Note', text_property: 'body', query: $t, k: 16})")
    assert dense and sparse
    fused = {}
    for ranked in (dense, sparse):
        for p, (i, _) in enumerate(ranked):
            fused[i] = fused.get(i, 0.0) + 1.0 / ((p + 1.0) + 60.0)
    expected = sorted(fused.items(), key=lambda e: (-e[1], uuid.UUID(e[0]).bytes))[:5]
    assert leg("CALL search.hybrid({label: 'Note', query_vector: $q, vector_property: 'v', query_text: $t, "
               "text_property: 'body', k: 5, k_dense: 16, k_sparse: 16})") == expected
