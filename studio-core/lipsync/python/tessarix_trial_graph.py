"""One graph step of a lip-sync trial on ComfyUI: submits the graph under a
prompt id of our own, follows its progress over ComfyUI's websocket (when
it opens) while polling its history, and publishes the progress as JSON
lines for the studio. Every failure cancels the prompt first, so no queued
work outlives a failed step. Standard library only: it runs in whatever
Python the ComfyUI has.

    from tessarix_trial_graph import execute_graph
    entry = execute_graph(request, "http://127.0.0.1:8190", graph, ["12"], folder, "sample")
"""

import asyncio
import base64
import hashlib
import json
import os
import signal
import struct
import threading
import urllib.parse
import urllib.request
import uuid

SOCKET_OPEN_SECONDS = 2
SOCKET_WAIT_SECONDS = 0.25
HISTORY_POLL_SECONDS = 1
# A request that hangs must not outlast the step, nor hold a failed step's
# cancel for long.
CANCEL_SECONDS = 10
MESSAGE_LIMIT = 64 << 20
_WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def execute_graph(request, url, graph, targets, directory, name, timeout=7000):
    """Runs `graph` and returns ComfyUI's history entry of it, or raises."""
    url = url.rstrip("/")
    folder = os.fspath(directory)
    _write_json(os.path.join(folder, f"{name}-api.json"), graph)
    prompt_id = str(uuid.uuid4())
    _write_json(os.path.join(folder, f"{name}-queue.json"), {"prompt_id": prompt_id})
    try:
        return asyncio.run(_execute(request, url, graph, targets, folder, name, timeout, prompt_id))
    except BaseException:
        _cancel(request, url, prompt_id, os.path.join(folder, f"{name}-cancel.json"))
        raise


def _write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2, ensure_ascii=False)
        f.write("\n")


def publish(stage, node=None, steps=None):
    """Appends one progress line for the studio; never fails the step."""
    path = os.environ.get("TESSARIX_LIPSYNC_PROGRESS")
    if not path:
        return
    line = json.dumps({"stage": stage, "node": node, "steps": steps}, ensure_ascii=False) + "\n"
    try:
        with open(path, "a", encoding="utf-8") as f:
            f.write(line)
    except OSError:
        pass


class Progress:
    """Publishes the step's progress when what it shows changes."""

    def __init__(self, stage):
        self.stage = stage
        self.last = None

    def start(self):
        publish(self.stage)

    def offer(self, node, steps):
        if (node, steps) != self.last:
            self.last = (node, steps)
            publish(self.stage, node, steps)


def error_text(status):
    """The message of a finished prompt that did not succeed."""
    status = status if isinstance(status, dict) else {}
    last_error = None
    for message in status.get("messages") or []:
        if isinstance(message, (list, tuple)) and len(message) >= 2 and message[0] == "execution_error":
            last_error = message[1] if isinstance(message[1], dict) else {}
    if last_error is not None:
        text = last_error.get("exception_message")
        return text if isinstance(text, str) and text else "ComfyUI 执行节点失败"
    return f"ComfyUI 执行失败（{status.get('status_str')}）"


def event_progress(graph, message):
    """(node class, steps) of a websocket event worth publishing, else None."""
    kind = message.get("type")
    data = message.get("data")
    if kind not in ("executing", "progress") or not isinstance(data, dict):
        return None
    node = graph.get(data.get("node")) if isinstance(data.get("node"), str) else None
    class_type = node.get("class_type") if isinstance(node, dict) else None
    if not isinstance(class_type, str):
        return None
    steps = None
    if kind == "progress":
        value, total = data.get("value"), data.get("max")
        if _is_int(value) and _is_int(total) and 0 <= value <= total and total > 0:
            steps = {"completed": value, "total": total}
    return class_type, steps


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


async def _execute(request, url, graph, targets, folder, name, timeout, prompt_id):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    client_id = str(uuid.uuid4())
    progress = Progress("sampling" if name == "sample" else "encoding")

    def remaining():
        return max(deadline - loop.time(), 0)

    async def call(*args):
        # On a daemon thread of its own, so a stalled answer costs at most
        # the step's time and is not waited for when the step ends.
        answer = _on_thread(loop, request, *args)
        done, _ = await asyncio.wait({answer}, timeout=remaining())
        if not done:
            raise TimeoutError(f"ComfyUI {name} 超时")
        return answer.result()

    socket = await WebSocket.open(url, client_id, min(SOCKET_OPEN_SECONDS, remaining()))
    try:
        body = {"prompt": graph, "prompt_id": prompt_id, "client_id": client_id,
                "partial_execution_targets": targets}
        # A stop signal that lands while the prompt is being queued waits
        # until we know the answer, so the cancel names a prompt that exists.
        masked = _block_stop_signals()
        try:
            answer = await call(f"{url}/prompt", body)
        finally:
            _restore_signals(masked)
        if not isinstance(answer, dict) or answer.get("prompt_id") != prompt_id:
            raise RuntimeError("Worker did not honor the request-scoped prompt id")
        progress.start()

        next_poll = loop.time()
        while loop.time() < deadline:
            if loop.time() >= next_poll:
                next_poll = loop.time() + HISTORY_POLL_SECONDS
                history = await call(f"{url}/history/{prompt_id}")
                if isinstance(history, dict) and prompt_id in history:
                    entry = history[prompt_id]
                    _write_json(os.path.join(folder, f"{name}-history.json"), entry)
                    status = entry.get("status") if isinstance(entry, dict) else None
                    if isinstance(status, dict) and status.get("status_str") == "success":
                        return entry
                    raise RuntimeError(error_text(status))
            wait = min(SOCKET_WAIT_SECONDS, max(next_poll - loop.time(), 0), remaining())
            if socket is None:
                await asyncio.sleep(wait)
                continue
            text = await socket.receive(wait)
            if text is WebSocket.CLOSED:
                socket.close()
                socket = None
                continue
            if text is None:
                continue
            try:
                message = json.loads(text)
            except ValueError:
                continue
            if not isinstance(message, dict) or not isinstance(message.get("data"), dict) \
                    or message["data"].get("prompt_id") != prompt_id:
                continue
            seen = event_progress(graph, message)
            if seen is not None:
                progress.offer(*seen)
        raise TimeoutError(f"ComfyUI {name} 超时")
    finally:
        if socket is not None:
            socket.close()


def _on_thread(loop, function, *args):
    future = loop.create_future()

    def settle(value, error):
        if not future.done():
            future.set_exception(error) if error is not None else future.set_result(value)

    def run():
        try:
            value, error = function(*args), None
        except BaseException as e:  # handed to the waiting step
            value, error = None, e
        try:
            loop.call_soon_threadsafe(settle, value, error)
        except RuntimeError:
            pass  # the loop has closed: nobody waits any more

    threading.Thread(target=run, daemon=True).start()
    return future


def _block_stop_signals():
    if not hasattr(signal, "pthread_sigmask") or threading.current_thread() is not threading.main_thread():
        return None
    return signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})


def _restore_signals(previous):
    if previous is not None:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _cancel(request, url, prompt_id, record):
    """Asks ComfyUI to drop the prompt and records its answer. ComfyUI
    versions without the jobs route answer it with an error and keep
    running the prompt, so then it is interrupted and unqueued as well."""
    answer = _bounded(lambda: request(f"{url}/api/jobs/{prompt_id}/cancel", {}))
    if "error" in answer:
        result = {"cancel_error": answer["error"]}
        result["interrupt"] = _bounded(lambda: _post(f"{url}/interrupt", {"prompt_id": prompt_id}))
        result["queue_delete"] = _bounded(lambda: _post(f"{url}/queue", {"delete": [prompt_id]}))
    else:
        result = answer["value"]
    try:
        _write_json(record, result)
    except (OSError, TypeError, ValueError):
        pass


def _bounded(action):
    """{"value": result} or {"error": text}, giving up after CANCEL_SECONDS."""
    outcome = {"error": "timed out"}

    def run():
        try:
            outcome.clear()
            outcome["value"] = action()
        except Exception as e:  # the text is what gets recorded
            outcome.clear()
            outcome["error"] = str(e) or type(e).__name__

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(CANCEL_SECONDS)
    return dict(outcome) if not worker.is_alive() else {"error": "timed out"}


def _post(url, body):
    """POST of a JSON body; ComfyUI answers these routes with an empty 200."""
    data = json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req, timeout=CANCEL_SECONDS) as reply:
        return {"status": reply.status}


class WebSocket:
    """The client side of RFC 6455 as far as ComfyUI's /ws needs it: text and
    binary messages in, pings answered, masked frames out."""

    CLOSED = object()

    def __init__(self, reader, writer):
        self._reader = reader
        self._writer = writer
        self._messages = asyncio.Queue()
        self._task = asyncio.get_running_loop().create_task(self._read())

    @classmethod
    async def open(cls, url, client_id, limit):
        """The open socket, or None when it does not open within `limit`."""
        try:
            return await asyncio.wait_for(cls._connect(url, client_id), limit)
        except (OSError, ValueError, EOFError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            return None

    @classmethod
    async def _connect(cls, url, client_id):
        parts = urllib.parse.urlsplit(url)
        secure = parts.scheme == "https"
        port = parts.port or (443 if secure else 80)
        reader, writer = await asyncio.open_connection(parts.hostname, port, ssl=True if secure else None)
        try:
            key = base64.b64encode(os.urandom(16)).decode()
            path = parts.path.rstrip("/") + "/ws?" + urllib.parse.urlencode({"clientId": client_id})
            writer.write((f"GET {path} HTTP/1.1\r\nHost: {parts.netloc}\r\nUpgrade: websocket\r\n"
                          f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n").encode())
            await writer.drain()
            status = (await reader.readline()).decode("latin-1").split()
            headers = {}
            while True:
                line = (await reader.readline()).decode("latin-1")
                if line in ("\r\n", "\n", ""):
                    break
                field, _, value = line.partition(":")
                headers[field.strip().lower()] = value.strip()
            expected = base64.b64encode(hashlib.sha1((key + _WEBSOCKET_GUID).encode()).digest()).decode()
            if len(status) < 2 or status[1] != "101" or headers.get("sec-websocket-accept") != expected:
                raise ValueError("the websocket handshake was refused")
        except BaseException:
            writer.close()
            raise
        return cls(reader, writer)

    async def receive(self, wait):
        """The next text message, None after `wait` seconds without one, or
        CLOSED once the socket has closed or broken."""
        try:
            return await asyncio.wait_for(self._messages.get(), wait)
        except asyncio.TimeoutError:
            return None

    def close(self):
        self._task.cancel()
        self._writer.close()

    async def _read(self):
        try:
            pending, kind = bytearray(), None
            while True:
                head = await self._reader.readexactly(2)
                fin, opcode = head[0] & 0x80, head[0] & 0x0F
                size = head[1] & 0x7F
                if size == 126:
                    size = struct.unpack(">H", await self._reader.readexactly(2))[0]
                elif size == 127:
                    size = struct.unpack(">Q", await self._reader.readexactly(8))[0]
                mask = await self._reader.readexactly(4) if head[1] & 0x80 else None
                if size > MESSAGE_LIMIT or len(pending) + size > MESSAGE_LIMIT:
                    break
                payload = await self._reader.readexactly(size)
                if mask:
                    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
                if opcode == 0x8:
                    break
                if opcode == 0x9:
                    self._send(0xA, payload)
                    continue
                if opcode == 0xA:
                    continue
                if opcode in (0x1, 0x2):
                    pending, kind = bytearray(payload), opcode
                elif opcode == 0x0 and kind is not None:
                    pending += payload
                else:
                    break
                if fin:
                    if kind == 0x1:
                        self._messages.put_nowait(pending.decode("utf-8", "replace"))
                    pending, kind = bytearray(), None
        except (OSError, EOFError, asyncio.IncompleteReadError):
            pass
        finally:
            self._messages.put_nowait(self.CLOSED)

    def _send(self, opcode, payload):
        mask = os.urandom(4)
        size = len(payload)
        if size < 126:
            head = struct.pack(">BB", 0x80 | opcode, 0x80 | size)
        elif size < 65536:
            head = struct.pack(">BBH", 0x80 | opcode, 0x80 | 126, size)
        else:
            head = struct.pack(">BBQ", 0x80 | opcode, 0x80 | 127, size)
        try:
            self._writer.write(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        except OSError:
            pass
