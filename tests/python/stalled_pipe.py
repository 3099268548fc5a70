"""Source for the child scripts of tests that a pipe which stops sending must not hold up:
pipe() makes a named pipe in the folder `d` whose writer (a thread of the child) sends some
bytes and then nothing for a minute without closing, fifo() one that no writer ever opens,
and gz_flushed() / zst_flushed() give compressed bytes that a reader can decode as far as
they go. Put in front of a script."""

STALLED_PIPE = r"""
import os, threading, time, zlib

def pipe(name, payload):
    path = os.path.join(d, name)
    os.mkfifo(path)
    def write():
        with open(path, "wb") as f:
            f.write(payload)
            f.flush()
            time.sleep(60)
    threading.Thread(target=write, daemon=True).start()
    return path

def fifo(name):
    path = os.path.join(d, name)
    os.mkfifo(path)
    return path

def gz_flushed(data):
    c = zlib.compressobj(6, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH)

def zst_flushed(data):
    import zstandard
    c = zstandard.ZstdCompressor().compressobj()
    return c.compress(data) + c.flush(zstandard.COMPRESSOBJ_FLUSH_BLOCK)
"""
