#!/usr/bin/python3
"""The HTTP test mode: token path, the page with its bridge, invoke round
trips with the dispatcher's texts, scripted dialogs and recorded messages."""
import json
import os
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

app = sys.argv[1]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=20) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, None, ""


def post(url, body):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method="POST", headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=20) as r:
        return json.loads(r.read().decode())


with tempfile.TemporaryDirectory() as home:
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    proc = subprocess.Popen([app, "--pick-file", home + "/with \"quote\" ü.crt"], stdout=subprocess.PIPE, env=env,
                            text=True)
    try:
        base = proc.stdout.readline().strip()
        print("base", base)
        check(base.startswith("http://127.0.0.1:") and base.endswith("/") and len(base.split("/")[3]) == 32,
              "base address form")
        origin = base[: base.index("/", len("http://"))]

        status, ctype, page = get(base)
        check(status == 200 and ctype == "text/html", "page served")
        token = base.split("/")[3]
        check('<script src="/%s/oxa-bridge.js"></script>' % token in page, "bridge tag in the page")
        check("Content-Security-Policy" in page, "page carries its policy")
        status, ctype, script = get(base + "oxa-bridge.js")
        check(status == 200 and ctype == "text/javascript" and "/%s/invoke" % token in script, "bridge script")
        check(get(base + "no/such/page")[0] == 200, "unknown paths serve the page")
        for bad in (origin + "/", origin + "/index.html", origin + "/" + token[:-1] + "/", origin + "/x" + token + "/"):
            check(get(bad)[0] == 404, "404 without the token: " + bad)

        cases = [
            ({"cmd": "is_logged_in", "args": None}, {"ok": False}),
            ({"cmd": "Log_In", "args": {}}, {"err": "Command Log_In not found"}),
            ({"cmd": "plugin:dialog|confirm", "args": {"message": "?"}},
             {"err": "Command plugin:dialog|confirm not allowed by ACL"}),
            ({"cmd": "get_fc_description", "args": {"selected_fc": 2.0}},
             {"err": "invalid args `selected_fc` for command `get_fc_description`: "
                     "invalid type: floating point `2.0`, expected u64"}),
            ({"cmd": "open_file_dialog"}, {"ok": json.dumps(home + "/with \"quote\" ü.crt", ensure_ascii=False)}),
            ({"cmd": "show_error_list", "args": {"errors": "a\nb\n"}}, {"ok": None}),
        ]
        for message, expected in cases:
            got = post(base + "invoke", message)
            check(got == expected, "%s -> %s, expected %s" % (message, got, expected))
        check("err" in post(base + "invoke", b"not json"), "a broken message is refused")

        post(base + "test/dialogs", {"pick_folder": None, "pick_file": None})
        check(post(base + "invoke", {"cmd": "open_file_dialog"}) == {"ok": "null"}, "cancelled picker")
        status, _, messages = get(base + "test/messages")
        check(json.loads(messages) == [{"kind": "error", "message": "a\nb\n", "title": "Errors"}], "recorded box")
    finally:
        proc.terminate()
        proc.wait(timeout=10)

print("ok" if not failures else "%d failures" % len(failures))
sys.exit(1 if failures else 0)
