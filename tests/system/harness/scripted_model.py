"""A scripted model in place of a paid one: a small OpenAI-compatible chat
completions endpoint on 127.0.0.1 that OpenCode's custom provider
(@ai-sdk/openai-compatible) talks to. It plays one agent turn: a fixed list of
tool calls, one per answer (the next one once the previous tool has answered),
then a final text that repeats the last tool's answer.
Requests that offer no tools (OpenCode's title for the session, for example)
get a short text. Everything else of the road is real.

Run alone it prints its base URL and serves until interrupted:
  scripted_model.py TOOL ARGUMENTS_JSON [TOOL ARGUMENTS_JSON ...]
"""

import http.server
import json
import socketserver
import sys
import threading
import time

MODEL = "scripted-agent"


def provider_config(base_url, provider="scripted"):
    """OpenCode's configuration members that make this endpoint its model."""
    return {
        "provider": {provider: {
            "npm": "@ai-sdk/openai-compatible",
            "name": "Scripted model (stand-in)",
            "options": {"baseURL": base_url, "apiKey": "unused"},
            "models": {MODEL: {"name": "Scripted agent", "tool_call": True,
                               "limit": {"context": 100000, "output": 4096}}},
        }},
        "model": f"{provider}/{MODEL}",
        "small_model": f"{provider}/{MODEL}",
    }


def _text_of(content):
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "".join(part.get("text", "") for part in content if isinstance(part, dict))
    return ""


class ScriptedModel:
    """Serves POST /v1/chat/completions. `steps` is the list of (tool name,
    arguments) to call in order; `requests` keeps every request body."""

    def __init__(self, steps, final_text="The tool answered: {result}"):
        self.steps = list(steps)
        self.final_text = final_text
        self.requests = []
        model = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                try:
                    body = json.loads(self.rfile.read(length) or b"{}")
                except ValueError:
                    body = {}
                model.requests.append(body)
                if not self.path.endswith("/chat/completions"):
                    self.send_error(404)
                    return
                answer = model.answer(body)
                if body.get("stream"):
                    self.stream(answer)
                else:
                    self.whole(answer)

            def do_GET(self):
                if self.path.endswith("/models"):
                    self.json({"object": "list", "data": [{"id": MODEL, "object": "model"}]})
                else:
                    self.send_error(404)

            def json(self, value):
                data = json.dumps(value).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def whole(self, answer):
                message = {"role": "assistant", "content": answer.get("text")}
                if "tool_call" in answer:
                    message["tool_calls"] = [answer["tool_call"]]
                self.json({"id": "scripted", "object": "chat.completion", "created": int(time.time()),
                           "model": MODEL, "choices": [{"index": 0, "message": message,
                                                        "finish_reason": answer["finish"]}],
                           "usage": {"prompt_tokens": 1, "completion_tokens": 1,
                                     "total_tokens": 2}})

            def stream(self, answer):
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.send_header("Connection", "close")
                self.end_headers()

                def chunk(delta, finish=None, usage=None):
                    event = {"id": "scripted", "object": "chat.completion.chunk",
                             "created": int(time.time()), "model": MODEL,
                             "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
                    if usage:
                        event["usage"] = usage
                    self.wfile.write(b"data: " + json.dumps(event).encode() + b"\n\n")

                chunk({"role": "assistant", "content": ""})
                if "tool_call" in answer:
                    chunk({"tool_calls": [dict(answer["tool_call"], index=0)]})
                else:
                    chunk({"content": answer["text"]})
                chunk({}, answer["finish"],
                      {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2})
                self.wfile.write(b"data: [DONE]\n\n")
                self.wfile.flush()
                self.close_connection = True

            def log_message(self, *args):
                pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.base_url = f"http://127.0.0.1:{self.httpd.server_address[1]}/v1"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def answer(self, body):
        """The next tool call of the script, then the final text."""
        messages = body.get("messages") or []
        results = [_text_of(m.get("content")) for m in messages if m.get("role") == "tool"]
        offered = [t.get("function", {}).get("name") for t in body.get("tools") or []]
        if not offered:  # not the agent's turn (the session's title, for one)
            return {"text": "Scripted turn", "finish": "stop"}
        if len(results) < len(self.steps):
            tool, arguments = self.steps[len(results)]
            return {"tool_call": {"id": f"call_scripted_{len(results) + 1}", "type": "function",
                                  "function": {"name": tool, "arguments": json.dumps(arguments)}},
                    "finish": "tool_calls"}
        return {"text": self.final_text.format(result=results[-1] if results else ""),
                "finish": "stop"}

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


if __name__ == "__main__":
    pairs = sys.argv[1:]
    scripted = ScriptedModel([(pairs[i], json.loads(pairs[i + 1]))
                              for i in range(0, len(pairs) - 1, 2)])
    print(scripted.base_url, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        scripted.close()
