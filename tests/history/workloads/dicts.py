# A few hundred small dicts and lists, serialised and read back: enough for
# the interpreter's own allocations and some of its objects to reach malloc.
import json
import sys

table = {"k%d" % i: {"id": i, "tags": [str(i % 13)] * (i % 5), "blob": "x" * (i % 700)}
         for i in range(int(sys.argv[1]))}
text = json.dumps(table, sort_keys=True)
print(len(text), json.loads(text) == table)
