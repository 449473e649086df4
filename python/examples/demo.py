"""A small tour of kavori_python: writes a sample index of two segments with the test index
writer, then opens it, counts, searches and fetches a document.

    python3 python/examples/demo.py BUILD_DIR
"""

import json
import os
import subprocess
import sys
import tempfile

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
sys.path.insert(0, os.path.join(build, "python"))
import kavori_python  # noqa: E402

WRITER = os.path.join(build, "core", "tests", "support", "kavori-write-index")

SCHEMA = {
    "fields": [
        {"name": "title", "field_type": "text", "indexed": True, "stored": True},
        {"name": "body", "field_type": "text", "indexed": True, "stored": True},
        {"name": "year", "field_type": "u64", "indexed": False, "stored": True},
    ],
    "name_to_field": {"title": 0, "body": 1, "year": 2},
}

BOOKS = [
    ("The Rust Programming Language", "ownership borrowing and lifetimes in systems code", 2018),
    ("Search Engines in Practice", "inverted indexes posting lists and ranking with BM25", 2009),
    ("Introduction to Information Retrieval", "boolean retrieval, term weighting and BM25", 2008),
    ("Managing Gigabytes", "compressing and indexing documents and images", 1999),
    ("Database Internals", "storage engines, B-trees and log structured merge trees", 2019),
    ("Designing Data-Intensive Applications", "replication, partitioning and stream processing", 2017),
]


def record(title, body, year):
    return {"field_values": [[0, {"text": title}], [1, {"text": body}], [2, {"u64": year}]]}


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "books")
        description = {
            "schema": SCHEMA,
            "segments": [
                {"id": "1", "docs": [record(*b) for b in BOOKS[:3]]},
                {"id": "2", "docs": [record(*b) for b in BOOKS[3:]]},
            ],
        }
        spec = os.path.join(tmp, "description.json")
        with open(spec, "w", encoding="utf-8") as f:
            json.dump(description, f)
        subprocess.run([WRITER, path, spec], check=True)

        index = kavori_python.KavoriIndex.open(path)
        print("documents:", index.num_docs(), " segments:", index.num_segments())
        print("fields:", index.field_names())
        print("search_term('body', 'BM25', None):", index.search_term("body", "BM25", None))
        print("search_boolean(must=[body:and], should=None, must_not=[body:bm25], limit=5):",
              index.search_boolean([("body", "and")], None, [("body", "bm25")], 5))
        hits = index.search_boolean(must=None, should=[("title", "database"), ("body", "indexes")],
                                    must_not=None, limit=3)
        print("search_boolean(should=[title:database, body:indexes], limit=3):", hits)
        best = hits[0][0]
        print("get_document(%d):" % best, index.get_document(best))
        print("get_document(99):", index.get_document(99))


if __name__ == "__main__":
    main()
