"""Output files that appear whole or not at all.

A file written in place and then interrupted (Ctrl-C, a full disk, a crash)
leaves a truncated file under the final name that the next step of a
pipeline may read as complete. ``replaced_atomically`` has the writer fill a
temporary file of its own next to the destination (so that the rename stays
on one file system), flushes it to disk and renames it into place, so the
destination holds the old content or the new one.
"""

from __future__ import annotations

import contextlib
import os
import secrets
from pathlib import Path


@contextlib.contextmanager
def replaced_atomically(path):
    """Yield a path to write; when the block completes, the file written there is ``path``'s new content.

    For a regular file (or a new one) the path yielded is a temporary file
    next to the destination, created exclusively under a random name (so
    two writers of one destination never share it) with the permissions any
    new file gets (0o666 less the umask); it keeps the destination's suffix,
    so writers that choose a format by suffix still do, and is flushed to
    disk and renamed into place. A symbolic link is followed: the file it
    points to is replaced, the link stays. A destination that is not a
    regular file (a pipe, a terminal, ``/dev/stdout``) is written directly,
    since there is nothing to replace. When the block raises, the temporary
    file is removed and ``path`` is left as it was. A missing folder is
    reported under the destination's name.
    """
    path = Path(path)
    check_writable(path)
    if is_stream(path):
        yield path
        return
    target = path.resolve() if path.is_symlink() else path
    tmp = target.with_name(f"{target.name}.{secrets.token_hex(8)}.part{target.suffix}")
    try:
        os.close(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666))
    except OSError as exc:
        raise OSError(exc.errno, f"{path}: cannot write ({exc.strerror})") from None
    try:
        yield tmp
        with open(tmp, "rb+") as written:
            os.fsync(written.fileno())
        os.replace(tmp, target)
    except OSError as exc:
        # Reported under the destination's name: the temporary one means nothing to the caller.
        if exc.filename is None or Path(exc.filename) != tmp:
            raise
        raise OSError(exc.errno, f"{path}: cannot write ({exc.strerror})") from None
    finally:
        tmp.unlink(missing_ok=True)


def check_writable(path):
    """Refuse, before any work, a destination whose folder is missing or that is (or names) a folder."""
    if str(path).endswith(("/", os.sep)):
        raise IsADirectoryError(f"{path}: names a folder, not a file")
    path = Path(path)
    if not path.parent.is_dir():
        raise FileNotFoundError(f"{path}: the folder {path.parent} does not exist")
    if path.is_dir():
        raise IsADirectoryError(f"{path}: is a folder, not a file")


def is_stream(path):
    """True for an existing destination that is not a regular file (a pipe, a terminal, ``/dev/stdout``);
    links are followed, to what is written in the end."""
    path = Path(path)
    return path.exists() and not path.is_file()
