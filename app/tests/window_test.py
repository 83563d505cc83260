#!/usr/bin/env python3
"""The desktop window under a virtual X server with a window manager and a session bus of its own.

Runs the real `tarnwick` (a test build, whose probe answers on standard input what the page shows) and checks:
the gate's title drawn on screen with nothing but the launch before it (no resize, no input: every change the page
makes must reach the screen by itself); the window's size, position, minimum size and missing title bar; a
screenshot showing the rendered page on the dark background; a command's answer and the shell's version reaching the page through the bridge; log
events reaching the page, a burst of them in order; commands and shell facilities posted as the page posts
them (unknown names and other schemes refused, window operations, moving and resizing from a mouse press,
the open dialog's choice and cancel); a second launch bringing the minimised window back and
ending; inline scripts, navigation away and new windows refused; the zoom factor surviving a restart; a close
through the window manager ending with code 0; and the main frame of a signed-in account (rail, header and home tab)
drawn against the tests' loopback fakes, again before any input.

Given the fake game server and a folder, it then signs in as an administrator at a small relay of its own and keeps
a picture of each screen beyond the home tab (application settings, administration and every tab whose commands
answer) in that folder, each checked for its title text drawn.

Usage: window_test.py PATH-TO-TARNWICK PATH-TO-TARNWICK-FAKES [PATH-TO-FAKE-JAVA SCREENSHOT-FOLDER]
"""

import http.server
import itertools
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SCREEN_W, SCREEN_H = 1600, 1000
WIDTH, HEIGHT = 1080, 700
MIN_W, MIN_H = 820, 560
BACKGROUND = (0x0D, 0x0D, 0x0F)
WAIT = 60  # seconds for anything to happen; only a failing run waits this long

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def run(*args, check_rc=True, **kw):
    out = subprocess.run(args, capture_output=True, text=True, timeout=WAIT, **kw)
    if check_rc and out.returncode != 0:
        raise RuntimeError(f"{args} failed ({out.returncode}): {out.stderr.strip()}")
    return out.stdout


def eventually(fn, what, limit=WAIT):
    """Polls fn until it answers something true; answers that, or None when time is up."""
    end = time.monotonic() + limit
    while True:
        value = fn()
        if value or time.monotonic() > end:
            check(bool(value), what)
            return value
        time.sleep(0.1)


class Window:
    """One running copy of the program with its probe."""

    def __init__(self, program, env, log):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                     env=env, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_line(self, prefix, limit=WAIT):
        end = time.monotonic() + limit
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                return None
            if line is None:
                return None
            # Other programs on the bus may share the stream; only the probe's lines count.
            at = line.find(prefix)
            if at >= 0:
                return line[at + len(prefix):].strip()
            if time.monotonic() > end:
                return None

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def ask(self, command, answer_prefix):
        self.send(command)
        return self.wait_line(answer_prefix)

    def value(self, verb, name=""):
        text = self.ask(f"{verb} {name}".strip(), f"{verb} {name}".strip() + " ")
        return None if text is None else json.loads(text)


def geometry(wid):
    info = run("xwininfo", "-id", wid)
    fields = {}
    for line in info.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:", "Map State:"):
            if line.startswith(key):
                fields[key.rstrip(":")] = line[len(key):].strip()
    return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]), int(fields["Width"]),
            int(fields["Height"]), fields["Map State"])


def screenshot(path):
    run("import", "-window", "root", "-depth", "8", f"rgb:{path}")
    with open(path, "rb") as f:
        data = f.read()
    return lambda x, y: tuple(data[(y * SCREEN_W + x) * 3:(y * SCREEN_W + x) * 3 + 3])


def bright_pixels(px, left, top, right, bottom):
    """Counts the light pixels (text drawn on the dark page) in a rectangle of the screen."""
    return sum(1 for i in range(left, right) for j in range(top, bottom) if min(px(i, j)) > 180)


def drawn_pixels(px, left, top, right, bottom, background=BACKGROUND):
    """Counts the pixels in a rectangle that differ clearly from the page's background."""
    return sum(1 for i in range(left, right, 2) for j in range(top, bottom, 2)
               if max(abs(a - b) for a, b in zip(px(i, j), background)) > 24)


def find_window():
    out = eventually(lambda: run("xdotool", "search", "--onlyvisible", "--name", "^Tarnwick$", check_rc=False).split(),
                     "the window \"Tarnwick\" is mapped")
    return out[0] if out else None


def wm_state(wid):
    return run("xprop", "-id", wid, "WM_STATE", check_rc=False)


def call(window, message, wait=True):
    """Posts one bridge message as the page does; answers the host's answer (a dict), or None."""
    if not wait:
        window.send("call " + json.dumps(message, ensure_ascii=False))
        return None
    text = window.ask("call " + json.dumps(message, ensure_ascii=False), "call-answer ")
    value = json.loads(text) if text else None
    return json.loads(value) if value else None


def refused(answer):
    return bool(answer) and answer.get("ok") is False and isinstance(answer.get("error"), str) and answer["error"] != ""


def other_active_window(wid):
    active = run("xdotool", "getactivewindow", check_rc=False).strip()
    return active if active and active != str(int(wid, 0)) else None


def dialog_has_the_keyboard(window):
    """Waits until GTK itself has given the open file dialog the keyboard: the window manager marks it active a
    moment before that, and keys typed in between go elsewhere."""
    return eventually(lambda: (lambda s: bool(s and s["active"]))(window.value("dialog")), "the dialog has the keyboard",
                      limit=20)


def bridge_calls(window, wid, work):
    """Commands and shell facilities through the real bridge, each answered exactly once."""
    answer = call(window, {"cmd": "get_snapshot", "args": {}})
    check(bool(answer) and answer["ok"] and answer["value"]["session"] == "unconfigured", "a command is answered")
    answer = call(window, {"cmd": "no_such_command", "args": {}})
    check(refused(answer) and answer["error"] == "command no_such_command not found", f"an unknown command is refused ({answer})")
    check(refused(call(window, {"shell": "noSuchFacility", "args": {}})), "an unknown facility is refused")
    for url in ("file:///etc/passwd", "javascript:alert(1)", "mailto:someone@example.com", "tarnwick://app/index.html"):
        check(refused(call(window, {"shell": "openExternal", "args": {"url": url}})), f"openExternal refuses {url}")
    check(refused(call(window, {"shell": "startResize", "args": {"edge": "middle"}})), "an unknown edge is refused")
    answer = call(window, {"cmd": "open_data_folder", "args": {}})
    check(bool(answer) and (answer["ok"] or refused(answer)), f"open_data_folder is answered ({answer})")
    check(bool((call(window, {"shell": "writeClipboard", "args": {"text": "복사한 글"}}) or {}).get("ok")),
          "writeClipboard is answered")

    # Window operations of the page's own title bar.
    call(window, {"shell": "toggleMaximize", "args": {}})
    eventually(lambda: geometry(wid)[2:4] == (SCREEN_W, SCREEN_H), "toggleMaximize maximises", limit=10)
    call(window, {"shell": "toggleMaximize", "args": {}})
    eventually(lambda: geometry(wid)[2:4] == (WIDTH, HEIGHT), "toggleMaximize restores", limit=10)
    call(window, {"shell": "minimize", "args": {}})
    eventually(lambda: "Iconic" in wm_state(wid), "minimize minimises", limit=10)
    run("xdotool", "windowactivate", "--sync", wid)
    eventually(lambda: "Normal" in wm_state(wid), "the window comes back", limit=10)

    # Moving and resizing start from the page's mouse press and follow the pointer.
    def press_at(px, py):
        before = window.ask("press", "press ")
        run("xdotool", "mousemove", "--sync", str(px), str(py), "mousedown", "1")
        eventually(lambda: window.ask("press", "press ") != before, "the window saw the mouse press", limit=10)

    # The window manager takes its pointer grab a moment after the call returns (later on a busy machine), and
    # moves before it go by: the pointer nudges near its first point until the window follows, then goes on to the
    # last point. The window manager measures from the press, so where it ends does not depend on when it began.
    def follow(first, last, followed, what):
        nudges = itertools.count()

        def nudge():
            run("xdotool", "mousemove", "--sync", str(first[0] + next(nudges) % 2), str(first[1]))
            return followed()

        started = eventually(nudge, what, limit=20)
        run("xdotool", "mousemove", "--sync", str(last[0]), str(last[1]), "mouseup", "1")
        return started

    x, y, w, h, _ = geometry(wid)
    press_at(x + 500, y + 8)
    call(window, {"shell": "startDrag", "args": {}})
    if follow((x + 560, y + 48), (x + 600, y + 88), lambda: geometry(wid)[:2] != (x, y), "startDrag moves the window"):
        moved = eventually(lambda: (lambda g: g if abs(g[0] - (x + 100)) <= 4 and abs(g[1] - (y + 80)) <= 4 else None)(
            geometry(wid)), "the window followed the pointer", limit=10)
        if not moved:
            print(f"     the window is at {geometry(wid)[:2]}, from {(x, y)}", flush=True)
    x, y, w, h, _ = geometry(wid)
    press_at(x + w - 3, y + h - 3)
    call(window, {"shell": "startResize", "args": {"edge": "se"}})
    if follow((x + w + 30, y + h + 20), (x + w + 57, y + h + 37), lambda: geometry(wid)[2:4] != (w, h),
              "startResize changes the window's size"):
        eventually(lambda: geometry(wid)[2] > w and geometry(wid)[3] > h, "startResize grows the window", limit=10)
    run("xdotool", "windowsize", "--sync", wid, str(WIDTH), str(HEIGHT))

    # The open dialog: a chosen file comes back as its path; a cancelled dialog gives null.
    folder = os.path.join(work, "picks")
    os.makedirs(folder, exist_ok=True)
    chosen = os.path.join(folder, "world.zip")
    open(chosen, "wb").close()
    call(window, {"shell": "pickPath", "args": {"kind": "zip"}}, wait=False)
    dialog = eventually(lambda: other_active_window(wid), "pickPath opens a dialog", limit=20)
    if dialog and dialog_has_the_keyboard(window):
        # Typed through XTEST to the focused dialog: GTK ignores keys sent to a window directly. Return goes only
        # once the dialog holds the whole path and its Open button is enabled: GTK looks the typed file up first,
        # and a Return before that is dropped, which a busy machine makes likely.
        run("xdotool", "key", "ctrl+l")
        run("xdotool", "type", "--delay", "5", chosen)
        ready = eventually(
            lambda: (lambda s: s if s and s["file"] == chosen and s["accepts"] else None)(window.value("dialog")),
            "the dialog holds the typed path and can open it", limit=20)
        if not ready:
            print(f"     the dialog: {window.value('dialog')}", flush=True)
        run("xdotool", "key", "Return")
        text = window.wait_line("call-answer ")
        answer = json.loads(json.loads(text)) if text and text != "null" else None
        check(bool(answer) and answer["ok"] and answer["value"] == chosen, f"pickPath answers the chosen file ({answer})")
    call(window, {"shell": "pickPath", "args": {"kind": "folder"}}, wait=False)
    dialog = eventually(lambda: other_active_window(wid), "pickPath opens a folder dialog", limit=20)
    if dialog and dialog_has_the_keyboard(window):
        run("xdotool", "key", "Escape")
        text = window.wait_line("call-answer ")
        answer = json.loads(json.loads(text)) if text and text != "null" else None
        check(bool(answer) and answer["ok"] and answer["value"] is None, f"a cancelled dialog answers null ({answer})")


def gate_title_drawn(wid, work, mode):
    """The gate's title must reach the screen on its own: the page draws it after the core's first answer, a change
    after the first paint, and nothing from outside (a resize, the pointer) may be needed for it. Only the title's
    own place counts, so the title bar's buttons cannot pass for it."""
    x, y, w, h, _ = geometry(wid)
    cx, cy = x + w // 2, y + h // 2
    title = eventually(
        lambda: (lambda n: n if n > 200 else 0)(
            bright_pixels(screenshot(os.path.join(work, "gate.rgb")), cx - 120, cy, cx + 120, cy + 30)),
        f"the gate's title is drawn before any resize or input{mode}", limit=20)
    if not title:
        run("import", "-window", "root", os.path.join(work, "gate.png"), check_rc=False)


def tool_tip_leaves_no_trace(wid, work, rail, mode):
    """A tool tip over the rail, once gone, leaves the rail as it was: without a compositing manager its place must
    be drawn again by the window, and was once left blank."""
    x, y, w, h, _ = geometry(wid)
    away = (x + w // 2, y + h // 2)
    run("xdotool", "mousemove", "--sync", str(away[0]), str(away[1]))
    time.sleep(1)
    before = screenshot(os.path.join(work, "rail-before.rgb"))
    # The server's tile (below the logo) has the server's name as its tool tip.
    run("xdotool", "mousemove", "--sync", str(x + 32), str(y + 88))
    left, top, right, bottom = rail

    def tip_shown():
        during = screenshot(os.path.join(work, "rail-tip.rgb"))
        return any(during(i, j) != before(i, j) for i in range(x + 70, x + w // 3) for j in range(y + 90, y + 140))

    eventually(tip_shown, f"the tool tip shows{mode}", limit=20)
    run("xdotool", "mousemove", "--sync", str(away[0]), str(away[1]))

    def unchanged():
        after = screenshot(os.path.join(work, "rail-after.rgb"))
        changed = sum(1 for i in range(left, right) for j in range(top, min(bottom, top + 200))
                      if max(abs(a - b) for a, b in zip(after(i, j), before(i, j))) > 24)
        return changed < 20 or None

    if not eventually(unchanged, f"the rail is drawn again where the tool tip was{mode}", limit=10):
        run("import", "-window", "root", os.path.join(work, "rail-after.png"), check_rc=False)


# WebKitGTK draws through its compositor by default, or by itself when told not to use one; both must work.
NO_COMPOSITING = {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}


def signed_in_frame(program, fakes, env, work, log, mode):
    """A signed-in account with one installed server: the frame is drawn with nothing but the launch before it."""
    data = tempfile.mkdtemp(prefix="signed-in-", dir=work)
    folder = os.path.join(data, "servers", "friends")
    os.makedirs(folder)
    with open(os.path.join(data, "account.json"), "w") as f:
        json.dump({"token": "tok-window"}, f)
    with open(os.path.join(folder, "tarnwick.json"), "w") as f:
        json.dump({"id": 100, "slug": "friends", "name": "친구들 서버", "kind": "paper", "version": "1.21.4",
                   "build": 1, "loader": None, "javaMajor": 21, "javaFlags": [], "memoryMb": 2048,
                   "launch": ["-jar", "server.jar", "nogui"], "resourcePack": None, "autoBackupOnStop": False,
                   "autoBackupHours": 0, "autoBackupKeep": 10}, f)
    services = subprocess.Popen([fakes, "--dir", os.path.join(data, "fakes"), "--token", "tok-window", "--server"],
                                stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        relay = None
        for line in services.stdout:
            if line.startswith("relay "):
                relay = line.split()[1]
            if line.strip() == "ready":
                break
        if not check(relay is not None, "the fakes are up"):
            return
        window = Window(program, {**env, "TARNWICK_DATA_DIR": data, "TARNWICK_API_BASE": relay}, log)
        check(window.wait_line("probe painted ") is not None, "the signed-in page loads")
        wid = find_window()
        if not wid:
            return
        eventually(lambda: window.value("text", "session") == "signedIn", "the account is signed in")
        x, y, w, h, _ = geometry(wid)
        rail = (x, y + 40, x + 64, y + h)
        header = (x + 64, y + 36, x + w, y + 110)
        home = (x + 64, y + 110, x + w, y + h)
        # The header's right end (its start button) was once left undrawn until a resize.
        header_end = (x + w - 140, y + 36, x + w - 4, y + 110)

        def frame_drawn():
            px = screenshot(os.path.join(work, "frame.rgb"))
            counts = {name: drawn_pixels(px, *box)
                      for name, box in (("rail", rail), ("header", header), ("home", home), ("header end", header_end))}
            counts["header text"] = bright_pixels(px, *header)
            return counts if all(n > 20 for n in counts.values()) else None

        drawn = eventually(frame_drawn, f"the rail, the header and the home tab are drawn before any input{mode}",
                           limit=30)
        if not drawn:
            run("import", "-window", "root", os.path.join(work, "frame.png"), check_rc=False)
        tool_tip_leaves_no_trace(wid, work, rail, mode)
        run("xdotool", "windowactivate", "--sync", wid, "key", "--clearmodifiers", "alt+F4")
        try:
            code = window.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            window.proc.kill()
            code = None
        check(code == 0, f"the signed-in copy closes with code 0{mode} (got {code})")
    finally:
        services.terminate()
        services.wait(timeout=10)


class FakeRelay(http.server.BaseHTTPRequestHandler):
    """The relay's API as far as a signed-in administrator's screens need it; everything else is refused."""

    TOKEN = "tok-root"
    USER = {"id": 1, "username": "root", "status": "approved", "isAdmin": True, "maxServers": 3}
    SERVER = {"id": 100, "slug": "friends", "name": "친구들 서버", "icon": "flame:orange", "address": "friends.relay.test"}
    USERS = [
        {**USER, "createdAt": 1700000000, "servers": ["friends"]},
        {"id": 2, "username": "newbie", "status": "pending", "isAdmin": False, "createdAt": 1700000000, "servers": []},
    ]

    def do_GET(self):
        if self.path == "/api/config":
            return self.reply(200, {"domain": "relay.test", "tunnelHost": "127.0.0.1", "tunnelPort": 1})
        if self.headers.get("Authorization") != f"Bearer {self.TOKEN}":
            return self.reply(401, {"message": "로그인이 필요해요"})
        answers = {"/api/me": self.USER, "/api/servers": [self.SERVER], "/api/admin/users": self.USERS}
        if self.path in answers:
            return self.reply(200, answers[self.path])
        return self.reply(404, {"message": "없는 주소예요"})

    def do_POST(self):
        self.reply(404, {"message": "없는 주소예요"})

    def reply(self, status, value):
        body = json.dumps(value, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def install_server(data, fake_java):
    """The relay's server "friends", installed here with a Java runtime that is the fake game server."""
    folder = os.path.join(data, "servers", "friends")
    os.makedirs(folder)
    config = {"id": 100, "slug": "friends", "name": "친구들 서버", "kind": "paper", "version": "1.21.4", "build": 1,
              "loader": None, "javaMajor": 21, "javaFlags": [], "memoryMb": 2048,
              "launch": ["-jar", "server.jar", "nogui"], "resourcePack": None, "autoBackupOnStop": False,
              "autoBackupHours": 0, "autoBackupKeep": 10}
    with open(os.path.join(folder, "tarnwick.json"), "w") as f:
        json.dump(config, f, indent=2, ensure_ascii=False)
    bin_dir = os.path.join(data, "runtime", "java-21", "bin")
    os.makedirs(bin_dir)
    shutil.copy(fake_java, os.path.join(bin_dir, "java"))
    with open(os.path.join(data, "account.json"), "w") as f:
        json.dump({"token": FakeRelay.TOKEN}, f)


def window_pixels(wid, path):
    """The window's pixels as they are on the screen now, addressed from its top-left corner."""
    x, y, _, _, _ = geometry(wid)
    px = screenshot(path)
    os.remove(path)
    return lambda i, j: px(x + i, y + j)


def text_drawn(window, wid, selector, shot, before):
    """Checks that the text of the element `selector` picks is drawn in the window, and that the window has been
    painted anew where that text lies since `before` (its pixels taken just before the step that shows the screen),
    then keeps a picture of the window."""
    rect = eventually(lambda: window.value("rect", selector), f"{selector} is on the screen", limit=20)
    if not rect:
        return
    left, top, width, height = (int(v) for v in rect)
    region = [(left + i, top + j) for i in range(width) for j in range(height)]

    def painted():
        # The window paints a moment after the page changed; a busy machine may take a while.
        now = window_pixels(wid, shot + ".rgb")
        here = {(i, j): now(i, j) for i, j in region}
        # Text colours on the dark cards are far brighter than any background colour there (at most #222).
        lit = sum(1 for p in here.values() if max(p) > 90)
        changed = sum(1 for key, p in here.items() if max(abs(a - b) for a, b in zip(p, before(*key))) > 40) > 20
        return lit > 20 and changed

    if eventually(painted, f"the text of {selector} is drawn in {os.path.basename(shot)}", limit=20):
        # Taken after the check: the picture shows that state or a later one, never an earlier frame.
        x, y, w, h, _ = geometry(wid)
        run("import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", shot)


def screens(program, env, work, log, fake_java, shots):
    relay = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeRelay)
    threading.Thread(target=relay.serve_forever, daemon=True).start()
    data = os.path.join(work, "screens-data")
    install_server(data, fake_java)
    os.makedirs(shots, exist_ok=True)
    env = {**env, "TARNWICK_DATA_DIR": data, "TARNWICK_API_BASE": f"http://127.0.0.1:{relay.server_port}",
           # Storage of its own, so the zoom stored by the first part does not apply here.
           "XDG_DATA_HOME": os.path.join(work, "screens-home")}
    window = Window(program, env, log)
    try:
        check(window.wait_line("probe painted ") is not None, "the signed-in page loads")
        wid = find_window()
        if not wid:
            return
        eventually(lambda: window.value("text", "session") == "signedIn", "the account is signed in at the relay")

        def show(label, selector, name):
            before = window_pixels(wid, os.path.join(work, "before.rgb"))
            check(eventually(lambda: window.value("click", label), f"{label} can be pressed", limit=20), f"{label} is pressed")
            text_drawn(window, wid, selector, os.path.join(shots, name + ".png"), before)

        show("앱 설정", ".area-title", "app-settings")
        show("관리", ".area-title", "administration")
        window.value("click", "친구들 서버")
        check(eventually(lambda: window.value("click", "켜기"), "the server can be started", limit=20), "the server starts")
        eventually(lambda: window.value("text", "status") == "켜짐", "the server runs")
        call(window, {"cmd": "send_command", "args": {"command": "join alex"}})
        before = window_pixels(wid, os.path.join(work, "before.rgb"))
        window.value("click", "플레이어")
        eventually(lambda: window.value("rect", ".players-online-name"), "the player shows as online", limit=20)
        text_drawn(window, wid, ".players .card-head", os.path.join(shots, "players.png"), before)
        show("규칙", ".rules .list-head", "rules")
        window.value("click", "끄기")
        eventually(lambda: window.value("text", "status") == "꺼짐", "the server stops")
        # The tabs whose commands other work brings; each is shown once its command answers.
        for label, command, selector, name in (("월드", "world_info", ".world .field-label", "world"),
                                               ("플러그인", "list_content", ".content .tab", "plugins"),
                                               ("리소스팩", "get_properties", ".resourcepack .field-label", "resourcepack"),
                                               ("설정", "get_settings", ".settings .field-label", "settings")):
            args = {"category": "addon"} if command == "list_content" else {}
            answer = call(window, {"cmd": command, "args": args}) or {}
            if str(answer.get("error", "")).startswith("command "):
                print(f"skip {name}: {answer['error']}", flush=True)
                continue
            show(label, selector, name)
        run("xdotool", "windowactivate", "--sync", wid, "key", "--clearmodifiers", "alt+F4")
        try:
            code = window.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, f"the signed-in copy closes with code 0 (got {code})")
    finally:
        if window.proc.poll() is None:
            window.proc.terminate()
            window.proc.wait(timeout=10)
        relay.shutdown()


def main(program, fakes, fake_java=None, shots=None):
    work = tempfile.mkdtemp(prefix="tarnwick-window-test-")
    display = None
    procs = []
    try:
        for n in range(90, 140):
            if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
                display = f":{n}"
                break
        xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(xvfb)
        env = dict(os.environ)
        env.update({
            "DISPLAY": display,
            "GDK_BACKEND": "x11",
            "HOME": work,
            "XDG_DATA_HOME": os.path.join(work, "data-home"),
            "XDG_CACHE_HOME": os.path.join(work, "cache-home"),
            "XDG_CONFIG_HOME": os.path.join(work, "config-home"),
            "TARNWICK_DATA_DIR": os.path.join(work, "tarnwick"),
            # No relay service: the session is "unconfigured" and nothing reaches the network.
            "TARNWICK_API_BASE": "",
            "TARNWICK_WINDOW_PROBE": "1",
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "memory",
        })
        eventually(lambda: subprocess.run(["xdotool", "getdisplaygeometry"], env=env, capture_output=True).returncode == 0,
                   "the virtual X server is up", limit=20)
        os.environ.update({"DISPLAY": display})
        procs.append(subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # The window manager announces itself on the root window once it manages the screen.
        eventually(lambda: "window id" in run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check_rc=False),
                   "the window manager is up", limit=20)

        log = open(os.path.join(work, "stderr.txt"), "w")
        first = Window(program, env, log)
        procs.append(first.proc)
        # As soon as the window shows, painted or not, it is dark: never a white flash.
        early = eventually(lambda: run("xdotool", "search", "--onlyvisible", "--name", "^Tarnwick$", check_rc=False).split(),
                           "the window shows")
        if early:
            ex, ey, ew, eh, _ = geometry(early[0])
            px = screenshot(os.path.join(work, "early.rgb"))
            whites = sum(1 for i in range(0, ew, 7) for j in range(0, eh, 7) if min(px(ex + i, ey + j)) > 240)
            check(whites == 0, f"the window is never white while the page loads ({whites} white samples)")
        check(first.wait_line("probe painted ") is not None, "the page loads and paints")
        wid = find_window()
        if not wid:
            return

        gate_title_drawn(wid, work, "")

        # Size, position, minimum size, no title bar.
        x, y, w, h, _ = geometry(wid)
        check((w, h) == (WIDTH, HEIGHT), f"the window is {WIDTH}x{HEIGHT} (got {w}x{h})")
        cx, cy = (SCREEN_W - WIDTH) // 2, (SCREEN_H - HEIGHT) // 2
        check(abs(x - cx) <= 2 and abs(y - cy) <= 2, f"the window is centred at {cx},{cy} (got {x},{y})")
        hints = run("xprop", "-id", wid, "WM_NORMAL_HINTS")
        check(f"minimum size: {MIN_W} by {MIN_H}" in hints, f"the minimum size hint is {MIN_W}x{MIN_H}")
        motif = run("xprop", "-id", wid, "_MOTIF_WM_HINTS", check_rc=False)
        check("0x2, 0x0, 0x0" in motif, f"the window asks for no decorations ({motif.strip()})")
        run("xdotool", "windowsize", wid, "400", "300")
        shrunk = eventually(lambda: (lambda g: g if g[2] != WIDTH or g[3] != HEIGHT else None)(geometry(wid)),
                            "the window answers a resize", limit=5)
        if shrunk:
            check(shrunk[2] >= MIN_W and shrunk[3] >= MIN_H,
                  f"the window cannot be made smaller than {MIN_W}x{MIN_H} (got {shrunk[2]}x{shrunk[3]})")
        run("xdotool", "windowsize", wid, str(WIDTH), str(HEIGHT))
        eventually(lambda: geometry(wid)[2:4] == (WIDTH, HEIGHT), "the window returns to its size", limit=10)

        # A command's answer and the shell's version, through the bridge to the screen.
        check(first.value("text", "session") == "unconfigured", "get_snapshot's answer is shown (session)")
        check(first.value("text", "version") == "0.2.0", "the shell's version is shown")

        # Pixels: once the page has been drawn at the restored size (a moment after the resize), its background
        # fills the window and nothing is white.
        x, y, w, h, _ = geometry(wid)

        def settled():
            px = screenshot(os.path.join(work, "shot.rgb"))
            whites = sum(1 for i in range(0, w, 7) for j in range(0, h, 7) if px(x + i, y + j) == (255, 255, 255))
            return (px(x + w - 4, y + h - 4), whites)

        shown = eventually(lambda: (lambda s: s if s[0] == BACKGROUND and s[1] == 0 else None)(settled()),
                           "the page is drawn at the restored size", limit=5) or settled()
        check(shown[0] == BACKGROUND, f"the window's corner shows #0D0D0F (got {shown[0]})")
        check(shown[1] == 0, f"no white area in the window ({shown[1]} white samples)")

        # Events: one log line, then a burst beyond the page's 2000-line limit, delivered in order.
        first.send("log 창에서 보낸 줄")  # no answer: the line travels to the page as an event
        eventually(lambda: first.value("last", "logs") == "창에서 보낸 줄", "a log event reaches the page")
        first.send("burst 3000")
        eventually(lambda: first.value("last", "logs") == "burst 2999", "the burst's last line arrives")
        check(first.value("count", "logs") == 2000, "the page keeps the newest 2000 lines")
        check(first.value("first", "logs") == "burst 1000", "the burst arrived in order with nothing lost")

        # The page is confined: no inline scripts, no leaving the app's origin, no new windows.
        check(first.value("check", "inline-script") == "blocked", "an inline script added to the page does not run")
        check(first.value("check", "navigate-away") == "tarnwick://app/index.html", "navigation away is refused")
        check(first.value("check", "open-window") == "refused", "a new window is refused")
        check(len(run("xdotool", "search", "--onlyvisible", "--name", "Tarnwick", check_rc=False).split()) == 1,
              "still one window")

        bridge_calls(first, wid, work)

        # A second launch brings the minimised window back, focused, and ends.
        run("xdotool", "windowminimize", "--sync", wid)
        eventually(lambda: "Iconic" in wm_state(wid), "the window is minimised", limit=10)
        second = subprocess.run([program], env={**env, "TARNWICK_WINDOW_PROBE": "0"}, capture_output=True, text=True,
                                timeout=WAIT)
        check(second.returncode == 0, f"the second launch ends with code 0 (got {second.returncode})")
        eventually(lambda: "Normal" in wm_state(wid), "the window is restored", limit=10)
        eventually(lambda: run("xdotool", "getwindowfocus", check_rc=False).strip() == str(int(wid, 0)),
                   "the window has the focus", limit=10)
        check(first.proc.poll() is None, "the first copy still runs")

        # The zoom factor is kept in the web view's own storage.
        check(first.value("set-scale", "1.25") == "1.25", "the zoom factor is stored")

        # Closing through the window manager: the close is held back, the shut-down ends the program with 0.
        run("xdotool", "windowactivate", "--sync", wid, "key", "--clearmodifiers", "alt+F4")
        try:
            code = first.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, f"closing the window ends the program with code 0 (got {code})")

        # The restart runs without WebKit's compositor.
        again = Window(program, {**env, **NO_COMPOSITING}, log)
        procs.append(again.proc)
        check(again.wait_line("probe painted ") is not None, "the page loads again")
        wid = find_window()
        if wid:
            gate_title_drawn(wid, work, " (no compositing)")
        check(again.value("scale") == "1.25", "the zoom factor survived the restart")
        if wid:
            run("xdotool", "windowactivate", "--sync", wid, "key", "--clearmodifiers", "alt+F4")
            try:
                code = again.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                code = None
            check(code == 0, f"the restarted copy also closes with code 0 (got {code})")

        for mode in ({}, NO_COMPOSITING):
            signed_in_frame(program, fakes, {**env, **mode}, work, log, " (no compositing)" if mode else "")
        if fake_java and shots:
            screens(program, env, work, log, os.path.abspath(fake_java), os.path.abspath(shots))
        log.close()
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
        if failures:
            print(f"the program's standard error is in {work}/stderr.txt", flush=True)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) not in (3, 5):
        sys.exit(__doc__)
    # Both copies must meet on one session bus: run the whole test inside a private one.
    if os.environ.get("TARNWICK_WINDOW_TEST_BUS") != "1":
        os.environ["TARNWICK_WINDOW_TEST_BUS"] = "1"
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), *sys.argv[3:])
    print(f"{len(failures)} failed", flush=True)
    sys.exit(1 if failures else 0)
