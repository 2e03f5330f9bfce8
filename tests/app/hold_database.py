"""Holds a database file the way another program may while Kestrova starts:
a database browser with a write transaction open ("write"), or one that
took the file for itself ("exclusive", which keeps even readers out).
Prints "held" once it holds the file, and holds it, having committed
nothing, until it is ended."""
import signal
import sqlite3
import sys

path, how = sys.argv[1], sys.argv[2]
db = sqlite3.connect(path, isolation_level=None)
if how == "exclusive":
    db.execute("PRAGMA locking_mode = EXCLUSIVE")
    db.execute("BEGIN EXCLUSIVE")
else:
    db.execute("BEGIN IMMEDIATE")
db.execute("CREATE TABLE held_by_another_program (x)")
print("held", flush=True)
signal.pause()
