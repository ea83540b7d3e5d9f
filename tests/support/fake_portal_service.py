#!/usr/bin/python3
"""A stand-in for the desktop portal on a private session bus, for tests.

Usage: fake_portal_service.py SCRIPT.json   (DBUS_SESSION_BUS_ADDRESS names the bus)

It owns org.freedesktop.portal.Desktop, serves the RemoteDesktop, ScreenCast and
Screenshot interfaces on /org/freedesktop/portal/desktop, prints "ready <unique
name>" on standard output once the name is owned, and records every call.

Script (JSON object, every member optional):
  "answers": {"<Method>": [answer, ...]}
      The k-th call of a method takes the k-th answer; the last one repeats.
      A method without answers gets {"code": 0}.
  "fail_call": N, "fail_error": [name, message]
      The N-th portal call under this script (counting from 1) gets that error
      reply.
  "pipewire_socket": "path"
      OpenPipeWireRemote answers with a new connection to this Unix socket (a
      PipeWire daemon's) instead of the pipe below.
  "interfaces": ["org.freedesktop.portal.ScreenCast", ...]
      The portal interfaces served, as a portal whose back ends lack the others
      (all three by default); a call to another one gets the bus's own
      UnknownMethod reply. Read at start only.
  "close_unanswered": true
      Request.Close is recorded but never answered, as by a portal whose back
      end is stuck; the request sends no Response either.

Answer (every member optional):
  "error": [name, message]  an error reply instead of the usual one
  "code": u                 Response code, 0 by default
  "results": "a{sv} text"   Response results in GVariant text form; "{session}"
                            stands for the session object this caller's
                            CreateSession made
  "body": "text"            the whole Response body, overriding code and results
                            (any signature)
  "delay_ms": N             Response that much later
  "hold": true              Response only when Release(method) is called
  "respond": false          no Response at all
  "reply": "text"           the method's own reply body, for methods that make
                            no request (GVariant text of a tuple)

Methods that make a request (their reply is an object path) answer with the
request path /org/freedesktop/portal/desktop/request/{sender}/{handle_token}
(sender without ':' and with '.' made '_') and later emit Response there, to
every listener. Until then the request object serves
org.freedesktop.portal.Request.Close, which is recorded like a portal call; a
closed request sends no Response. OpenPipeWireRemote answers with the read end of a pipe that
holds "fake-pipewire\\n", or a connection to "pipewire_socket". Other methods
answer ().

Control interface org.ostrel.test.FakePortal on /org/ostrel/test/FakePortal:
  Calls() -> s                 the records as a JSON array
  WaitCalls(u n, u ms) -> s    like Calls once n calls are recorded; an error
                               after ms milliseconds otherwise
  Release(s method) -> u       sends the held Responses of a method; their number
  SetScript(s json)            replaces the script and counts calls afresh for
                               it (the records stay)

Record: {"interface", "method", "sender", "signature", "args": [typed text of
each argument], "options": {name: typed text of the value} for the a{sv}
argument, "request_path" for methods that make a request}.
"""

import json
import os
import socket
import sys

from gi.repository import Gio, GLib

DESKTOP_PATH = "/org/freedesktop/portal/desktop"
CONTROL_PATH = "/org/ostrel/test/FakePortal"

PORTAL_XML = """
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="NotifyPointerMotionAbsolute">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/>
      <arg type="d" direction="in"/><arg type="d" direction="in"/>
    </method>
    <method name="NotifyPointerButton">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="in"/>
    </method>
    <method name="NotifyPointerAxisDiscrete">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/>
      <arg type="i" direction="in"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="SelectSources">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
  </interface>
</node>
"""

REQUEST_XML = """
<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
</node>
"""

CONTROL_XML = """
<node>
  <interface name="org.ostrel.test.FakePortal">
    <method name="Calls"><arg type="s" direction="out"/></method>
    <method name="WaitCalls">
      <arg type="u" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="out"/>
    </method>
    <method name="Release"><arg type="s" direction="in"/><arg type="u" direction="out"/></method>
    <method name="SetScript"><arg type="s" direction="in"/></method>
  </interface>
</node>
"""


def once(action):
    action()
    return False


def escaped_sender(sender):
    return sender.lstrip(":").replace(".", "_")


class FakePortal:
    def __init__(self, connection, script):
        self.connection = connection
        self.script = script
        self.calls = []
        self.per_method = {}
        self.total = 0
        self.held = {}
        self.waiters = []
        self.sessions = {}  # sender -> session path of its last CreateSession
        self.requests = {}  # request path -> registration of its Request object
        self.unanswered = []  # calls never to be answered
        self.request_info = Gio.DBusNodeInfo.new_for_xml(REQUEST_XML).interfaces[0]

    # ---- portal methods ----

    def answer_for(self, method):
        count = self.per_method.get(method, 0)
        self.per_method[method] = count + 1
        answers = self.script.get("answers", {}).get(method, [])
        if not answers:
            return {}
        return answers[min(count, len(answers) - 1)]

    def record(self, sender, interface, method, parameters, request_path):
        entry = {
            "interface": interface,
            "method": method,
            "sender": sender,
            "signature": parameters.get_type_string(),
            "args": [],
        }
        for i in range(parameters.n_children()):
            child = parameters.get_child_value(i)
            entry["args"].append(child.print_(True))
            if child.get_type_string() == "a{sv}":
                options = {}
                for j in range(child.n_children()):
                    item = child.get_child_value(j)
                    options[item.get_child_value(0).get_string()] = item.get_child_value(1).get_variant().print_(True)
                entry["options"] = options
        if request_path is not None:
            entry["request_path"] = request_path
        self.calls.append(entry)
        self.wake_waiters()

    def on_portal_call(self, connection, sender, path, interface, method, parameters, invocation):
        self.total += 1
        answer = self.answer_for(method)
        options = {}
        for i in range(parameters.n_children()):
            child = parameters.get_child_value(i)
            if child.get_type_string() == "a{sv}":
                options = child.unpack()
        out_args = invocation.get_method_info().out_args
        request_path = None
        if out_args and out_args[0].signature == "o":
            token = options.get("handle_token", "t%d" % self.total)
            request_path = "%s/request/%s/%s" % (DESKTOP_PATH, escaped_sender(sender), token)
        # The call is recorded once answered, so a test that waits for the
        # record knows that the caller has its reply on the way.
        respond = self.reply(sender, method, options, answer, request_path, invocation)
        self.record(sender, interface, method, parameters, request_path)
        if respond is None:
            return
        if answer.get("hold"):
            self.held.setdefault(method, []).append(respond)
        elif answer.get("delay_ms"):
            GLib.timeout_add(int(answer["delay_ms"]), once, respond)
        else:
            respond()

    # Answers the method call; for a request, answers how to send its Response
    # (None when there is none to send).
    def reply(self, sender, method, options, answer, request_path, invocation):
        if request_path is not None and not GLib.Variant.is_object_path(request_path):
            invocation.return_dbus_error("org.freedesktop.DBus.Error.InvalidArgs", "invalid handle_token")
            return None
        if self.script.get("fail_call") == self.total:
            name, message = self.script.get("fail_error", ["org.freedesktop.DBus.Error.Failed", "scripted failure"])
            invocation.return_dbus_error(name, message)
            return None
        if "error" in answer:
            invocation.return_dbus_error(answer["error"][0], answer["error"][1])
            return None
        if method == "CreateSession" and "session_handle_token" in options:
            self.sessions[sender] = "%s/session/%s/%s" % (DESKTOP_PATH, escaped_sender(sender),
                                                          options["session_handle_token"])
        if request_path is None:
            self.reply_plain(method, answer, invocation)
            return None
        self.export_request(request_path)
        invocation.return_value(GLib.Variant("(o)", (request_path,)))
        if answer.get("respond", True) is False:
            return None
        body = self.response_body(sender, answer)
        registration = self.requests[request_path]

        def respond():
            if self.requests.get(request_path) is not registration:
                return  # closed, or replaced by a later request on the same path
            self.unexport_request(request_path)
            self.connection.emit_signal(None, request_path, "org.freedesktop.portal.Request", "Response", body)
        return respond

    # ---- request objects ----

    def export_request(self, request_path):
        self.unexport_request(request_path)
        self.requests[request_path] = self.connection.register_object(request_path, self.request_info,
                                                                      self.on_request_call, None, None)

    def unexport_request(self, request_path):
        registration = self.requests.pop(request_path, None)
        if registration is not None:
            self.connection.unregister_object(registration)

    def on_request_call(self, connection, sender, path, interface, method, parameters, invocation):
        self.unexport_request(path)
        if self.script.get("close_unanswered"):
            self.unanswered.append(invocation)  # kept, so that no reply ever goes out
        else:
            invocation.return_value(None)
        self.record(sender, interface, method, parameters, path)

    def response_body(self, sender, answer):
        if "body" in answer:
            return GLib.Variant.parse(None, answer["body"], None, None)
        text = answer.get("results", "@a{sv} {}")
        text = text.replace("{session}", self.sessions.get(sender, "/no/session"))
        results = GLib.Variant.parse(GLib.VariantType.new("a{sv}"), text, None, None)
        return GLib.Variant.new_tuple(GLib.Variant("u", int(answer.get("code", 0))), results)

    def reply_plain(self, method, answer, invocation):
        if "reply" in answer:
            invocation.return_value(GLib.Variant.parse(None, answer["reply"], None, None))
        elif method == "OpenPipeWireRemote":
            if "pipewire_socket" in self.script:
                try:
                    remote = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    remote.connect(self.script["pipewire_socket"])
                except OSError as e:
                    invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", str(e))
                    return
                fds = Gio.UnixFDList.new_from_array([remote.detach()])  # takes the descriptor
            else:
                read_end, write_end = os.pipe()
                os.write(write_end, b"fake-pipewire\n")
                os.close(write_end)
                fds = Gio.UnixFDList.new_from_array([read_end])  # takes the descriptor
            invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
        else:
            invocation.return_value(None)

    # ---- control methods ----

    def calls_text(self):
        return GLib.Variant("(s)", (json.dumps(self.calls),))

    def wake_waiters(self):
        still = []
        for count, invocation, source in self.waiters:
            if len(self.calls) >= count:
                GLib.source_remove(source)
                invocation.return_value(self.calls_text())
            else:
                still.append((count, invocation, source))
        self.waiters = still

    def on_wait_timeout(self, invocation):
        self.waiters = [w for w in self.waiters if w[1] is not invocation]
        invocation.return_dbus_error("org.ostrel.test.Timeout", "%d calls recorded" % len(self.calls))
        return False

    def on_control_call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "Calls":
            invocation.return_value(self.calls_text())
        elif method == "WaitCalls":
            count, timeout_ms = parameters.unpack()
            if len(self.calls) >= count:
                invocation.return_value(self.calls_text())
                return
            source = GLib.timeout_add(timeout_ms, self.on_wait_timeout, invocation)
            self.waiters.append((count, invocation, source))
        elif method == "Release":
            (name,) = parameters.unpack()
            pending = self.held.pop(name, [])
            for send in pending:
                send()
            invocation.return_value(GLib.Variant("(u)", (len(pending),)))
        elif method == "SetScript":
            (text,) = parameters.unpack()
            self.script = json.loads(text)
            self.per_method = {}
            self.total = 0
            invocation.return_value(None)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        script = json.load(f)
    address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    connection = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    portal = FakePortal(connection, script)

    served = script.get("interfaces")
    for info in Gio.DBusNodeInfo.new_for_xml(PORTAL_XML).interfaces:
        if served is None or info.name in served:
            connection.register_object(DESKTOP_PATH, info, portal.on_portal_call, None, None)
    control = Gio.DBusNodeInfo.new_for_xml(CONTROL_XML).interfaces[0]
    connection.register_object(CONTROL_PATH, control, portal.on_control_call, None, None)

    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "RequestName", GLib.Variant("(su)", ("org.freedesktop.portal.Desktop", 4)),
                                 GLib.VariantType.new("(u)"), Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        print("cannot own org.freedesktop.portal.Desktop", flush=True)
        return 1
    print("ready " + connection.get_unique_name(), flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
