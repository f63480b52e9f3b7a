# Builds a large dict and list on each of several threads, serialises them as
# JSON and pickle and reads them back; prints one digest line per thread.
import hashlib
import json
import pickle
import sys
import threading


def build(seed, n):
    table = {}
    for i in range(n):
        key = "k%d-%d" % (seed, i * 7919 % n)
        # Strings past 512 bytes bypass Python's small-object arenas and
        # reach malloc.
        table[key] = {"id": i, "tags": [str(i % 13)] * (i % 5), "blob": "x" * (i % 700)}
    rows = [[i, i * i, str(i)] for i in range(n)]
    return {"table": table, "rows": rows}


def work(index, n, results):
    data = build(index, n)
    text = json.dumps(data, sort_keys=True)
    if json.loads(text) != data:
        raise SystemExit("thread %d: JSON round trip differs" % index)
    back = pickle.loads(pickle.dumps(data, protocol=4))
    if back != data:
        raise SystemExit("thread %d: pickle round trip differs" % index)
    results[index] = (len(text), hashlib.sha256(text.encode()).hexdigest())


def main():
    count, n = int(sys.argv[1]), int(sys.argv[2])
    results = [None] * count
    threads = [threading.Thread(target=work, args=(i, n, results)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for index, result in enumerate(results):
        if result is None:
            return 1
        print(index, *result)
    return 0


sys.exit(main())
