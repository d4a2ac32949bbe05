"""Markdown tables from bench_accuracy.py's --json output (docs/accuracy.md).

    /usr/bin/python3 bench/accuracy/tables.py results.jsonl
"""
import json
import sys


def main(path):
    rows = [json.loads(line) for line in open(path) if line.strip()]
    for data in ("exact", "poisson 1e4"):
        sel = [r for r in rows if r["data"] == data]
        if not sel:
            continue
        print(f"\n{data}:\n")
        print("| size | method | SL rmse | SL offset | SL slope | SL noise sd | AS rmse | AS offset "
              "| AS slope | AS noise sd | edge | s/slice |")
        print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for r in sel:
            s, a = r["shepp"], r["asym"]
            print(f"| {r['size']} | {r['method']} | {s['rmse']:.5f} | {s['offset']:+.5f} | "
                  f"{s['slope']:.4f} | {s['flat_std']:.4f} | {a['rmse']:.5f} | {a['offset']:+.5f} | "
                  f"{a['slope']:.4f} | {a['flat_std']:.4f} | {a['edge']:.2f} | "
                  f"{r['seconds_per_slice']:.3g} |")


if __name__ == "__main__":
    main(sys.argv[1])
