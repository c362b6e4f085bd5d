#!/usr/bin/env python3
"""The smallest application that receives what vantu-hook-handler and
vantu-cli send: every hook event (and status line) that hook runs deliver,
and every new-session request of `vantu-cli`. It prints each one on a line
of its own, drops a message that a run cut off, and stops on Ctrl-C or
SIGTERM without losing a message that a run already counts as delivered.

    python3 examples/minimal_app.py

Python 3 and its standard library only. Copy it and put your own handling
in place of the two print calls in on_hook_message and on_request.
"""

import errno
import json
import os
import re
import selectors
import signal
import socket
import stat
import sys

# Both programs look in $TMPDIR/vantu-<uid> when TMPDIR is an absolute path,
# else in /tmp/vantu-<uid>. The hook handler would try TMP before /tmp, but
# vantu-cli never reads TMP: go by TMPDIR alone, so that both find us.
tmpdir = os.environ.get("TMPDIR", "")
RUNTIME_DIR = os.path.join(tmpdir if tmpdir.startswith("/") else "/tmp", f"vantu-{os.getuid()}")
REGISTRY = os.path.join(RUNTIME_DIR, "active-hook-sockets")
# A fresh hook socket at every start, so that the registry lists it once: a
# fixed path would be appended again at every start, and get every event
# twice. Hook runs prune the line once the socket is gone, never the file.
HOOK_SOCKET_NAME = re.compile(r"app-[0-9]+\.sock")
HOOK_SOCKET = os.path.join(RUNTIME_DIR, f"app-{os.getpid()}.sock")
# The command socket's name is fixed; a development build sets VANTU_DEV_PORT.
COMMAND_SOCKET = os.path.join(RUNTIME_DIR, f"cli-{os.environ.get('VANTU_DEV_PORT') or 'prod'}.sock")


def say(text):
    print(text, flush=True)


def on_hook_message(message, event):
    # One whole event, as text without its framing newline and as parsed.
    # Events are passed on as the agent wrote them and may hold newlines;
    # shown here on one line.
    shown = message.decode("utf-8", "replace").replace("\n", "\\n")
    if isinstance(event, dict) and event.get("vantu_ignore") is True:
        # Whoever started the agent CLI set VANTU_IGNORE: it asks us to
        # ignore the event. The run counted it as delivered all the same.
        say("ignored hook event: " + shown)
        return
    say("hook event: " + shown)


def whole_event(message):
    """The event a hook message carries, or None when it was cut off. A run
    that gives up partway ends the stream early and counts the event as not
    delivered: a message is whole only when the stream ended right after its
    final newline and the text before that is whole JSON."""
    if not message.endswith(b"\n"):
        return None
    try:
        return json.loads(message[:-1])
    except ValueError:  # not JSON, or not UTF-8
        return None


def on_request(line):
    # {"action":"new_session","path":...} and, when given, provider and model.
    say("new-session request: " + line.decode("utf-8", "replace"))


def why_not_private(path, directory):
    """Why both programs would refuse the runtime directory or the registry
    at path, or None: the rule they apply to both."""
    status = os.lstat(path)
    if stat.S_ISLNK(status.st_mode):
        return "a symbolic link"
    if not (stat.S_ISDIR if directory else stat.S_ISREG)(status.st_mode):
        return "not a directory" if directory else "not a regular file"
    if status.st_uid not in (os.getuid(), 0):
        return f"owned by uid {status.st_uid}"
    if status.st_mode & 0o002:
        return "writable by other users"
    if status.st_mode & 0o020:
        return f"writable by group {status.st_gid}"
    return None


def make_runtime_dir():
    """Creates the runtime directory, or checks the one there: hook runs send
    nothing to one that is not private, nor to the sockets a registry lists
    that is not. We refuse to start then, and change nothing: only a
    directory we created is ours to change."""
    try:
        os.mkdir(RUNTIME_DIR, 0o700)
    except FileExistsError:
        pass
    for path, directory in ((RUNTIME_DIR, True), (REGISTRY, False)):
        try:
            problem = why_not_private(path, directory)
        except FileNotFoundError:
            continue  # no registry yet
        if problem:
            sys.exit(f"not started: {path} is not private ({problem}); "
                     "it is left as it is: have it removed, or use another TMPDIR")


def refuses_connections(path):
    """Whether path is a socket file on which nobody listens any more."""
    try:
        if not stat.S_ISSOCK(os.lstat(path).st_mode):
            return False
    except FileNotFoundError:
        return False
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    probe.settimeout(1)  # a live listener with a full queue does not answer
    try:
        probe.connect(path)
    except ConnectionRefusedError:
        return True
    except OSError:
        pass
    finally:
        probe.close()
    return False


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass  # another start removed it first


def remove_leftover_sockets():
    """Removes the hook sockets of earlier starts that were killed: hook runs
    prune their registry lines, never their files. Only our own names, and
    only sockets that refuse connections: a live one is another instance's."""
    for name in os.listdir(RUNTIME_DIR):
        path = os.path.join(RUNTIME_DIR, name)
        if HOOK_SOCKET_NAME.fullmatch(name) and refuses_connections(path):
            remove(path)
            say(f"removed {path}, left by a start that was killed")


def listen(path):
    """Listens at path, first removing the socket file a crashed start left
    there. A socket that still answers belongs to a running application."""
    if refuses_connections(path):
        remove(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        listener.bind(path)  # a path of 108 bytes or more does not fit
    except OSError as error:
        if error.errno != errno.EADDRINUSE:
            raise
        sys.exit(f"another application listens on {path}")
    listener.listen(128)
    listener.setblocking(False)
    return listener


def register(path):
    # Only after listening: a run that reads the line must find us there.
    # One write to a file opened for appending, so that neither a prune nor
    # another application's registration can lose or split it. The leading
    # newline keeps the line apart from a last line left without one.
    fd = os.open(REGISTRY, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, f"\n{path}\n".encode())
    finally:
        os.close(fd)


def main():
    # A stop signal only wakes the loop up, so that the application always
    # stops between two steps, never in the middle of a message.
    wake_read, wake_write = socket.socketpair()
    wake_write.setblocking(False)
    signal.set_wakeup_fd(wake_write.fileno())
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: None)

    make_runtime_dir()
    commands = listen(COMMAND_SOCKET)  # first: another instance may hold it
    remove_leftover_sockets()
    hooks = listen(HOOK_SOCKET)
    register(HOOK_SOCKET)
    say(f"listening for hook events on {HOOK_SOCKET} (registered in {REGISTRY})")
    say(f"listening for new-session requests on {COMMAND_SOCKET}; stop with Ctrl-C")

    selector = selectors.DefaultSelector()
    selector.register(wake_read, selectors.EVENT_READ, "stop")
    selector.register(hooks, selectors.EVENT_READ, "hook")
    selector.register(commands, selectors.EVENT_READ, "command")
    listeners = {hooks: HOOK_SOCKET, commands: COMMAND_SOCKET}
    received = {}  # open connection -> what it carried so far

    def accept(listener, kind):
        # Everything in the queue: a run counts a connection that the queue
        # took as delivered.
        while True:
            try:
                connection, _ = listener.accept()
            except BlockingIOError:
                return
            connection.setblocking(False)
            received[connection] = b""
            selector.register(connection, selectors.EVENT_READ, kind)

    def read(connection, kind):
        try:
            data = connection.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""  # reset: what came is all there is
        message = received[connection] = received[connection] + data
        if kind == "hook" and not data:
            # One connection, one message: the event, one newline, then the
            # end of the stream. Nothing is written back.
            event = whole_event(message)
            if event is None:
                say(f"dropped a hook message cut off after {len(message)} bytes")
            else:
                on_hook_message(message[:-1], event)
        elif kind == "command" and (b"\n" in message or not data):
            # vantu-cli keeps its side open: the newline ends the request.
            # Read the whole line before closing, or the request is lost.
            if b"\n" in message:
                on_request(message[: message.index(b"\n")])
        else:
            return  # more to come
        selector.unregister(connection)
        del received[connection]
        connection.close()  # vantu-cli waits for this: 5 s of silence, 10 s in all, at most

    def serve(timeout=None):
        """Handles what is ready; False on a stop signal or after `timeout`
        seconds with nothing to do."""
        ready = selector.select(timeout)
        # A stop comes first: what else is ready is read while stopping.
        if any(key.data == "stop" for key, _ in ready):
            return False
        for key, _ in ready:
            if key.fileobj in listeners:
                accept(key.fileobj, key.data)
            else:
                read(key.fileobj, key.data)
        return bool(ready)

    while serve():
        pass

    # To stop: first remove the socket files, so that no new run connects (a
    # hook run that finds no file prunes the registry line). Shutting a
    # listener's reading side also refuses a connect that found the file a
    # moment before. Then take and read everything already queued, and only
    # then close.
    for listener, path in listeners.items():
        remove(path)
        listener.shutdown(socket.SHUT_RD)
        accept(listener, selector.unregister(listener).data)
        listener.close()
    selector.unregister(wake_read)
    # As a run does, give up on a connection only after 5 s without data:
    # the sender of a message still queued may be slow, not gone.
    while received and serve(timeout=5):
        pass
    say(f"stopped; removed {HOOK_SOCKET} and {COMMAND_SOCKET}")


if __name__ == "__main__":
    main()
