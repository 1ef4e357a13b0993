"""The RESTART command: a fresh copy of the agent takes over with the same
arguments, or the failure is logged and the old copy carries on."""

import os
import shutil
import stat
import unittest

from harness import (
    FAKE_PROXY_PASS,
    FAKE_SECRET,
    HEARTBEAT_PATH,
    REGISTER_PATH,
    AgentTestCase,
    Response,
    expected_failure_under_emulation,
)
from log_messages import (
    AGENT_SHUTTING_DOWN,
    AGENT_STARTING,
    CONFIG_UPDATE_COMMAND,
    HEARTBEAT_SENT,
    PROXY_PASS_UPDATE_COMMAND,
    RECEIVED_COMMAND,
    REGISTERED,
    RESTART_COMMAND,
    RESTART_FAILED,
    SERVICE_RESTART,
)
from waiting import wait_until

SERVICE_SCRIPT = "/etc/init.d/S99vendaro"
DISPOSABLE = os.environ.get("QUELLMOR_E2E_DISPOSABLE_ROOT") == "1" and os.geteuid() == 0
# Set by private_init_d.sh: /etc/init.d is an empty tmpfs of a mount namespace
# of this test's own.
PRIVATE_INIT_D = os.environ.get("QUELLMOR_E2E_PRIVATE_INIT_D") == "1"


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def without_service_script(test):
    return unittest.skipIf(
        os.path.lexists(SERVICE_SCRIPT) and not DISPOSABLE,
        f"{SERVICE_SCRIPT} exists on this machine: a restart would run the node's service script",
    )(test)


class SelfRestart(AgentTestCase):
    def read_proc(self, pid, name):
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()

    @without_service_script
    @expected_failure_under_emulation(
        "the new copy is a program for the emulated processor, which the kernel runs only through a "
        "binfmt_misc entry for qemu; without one its exec fails, and qemu-user's posix_spawn (a plain "
        "fork) loses that failure, so the old copy ends as if the restart had worked"
    )
    def test_restart_starts_a_copy_with_the_same_arguments(self):
        center = self.start_center()
        center.script(HEARTBEAT_PATH, Response.commands("RESTART", "UPDATE_CONFIG"))
        # A relative config path, an empty argument (which ends option parsing)
        # and what follows it must all reach the copy unchanged.
        self.write_file("node.json", '{"province": "from-file"}')
        args = ["-config", "node.json"] + self.node_args(center.url, interval=1) + ["", "-after", "end"]
        agent = self.start_agent(args, isolate=False, env={"QUELLMOR_E2E_MARK": "inherited"})

        self.assertEqual(agent.wait_exit(15), 0, "the old copy ends with status 0")
        restarting = agent.wait_message(RESTART_COMMAND)
        self.assertEqual(restarting.level, "WARN")
        self.assert_stack(restarting)
        first, second = center.wait_requests(2, REGISTER_PATH)
        self.assertEqual(second.body, first.body)
        self.assertEqual(second.json()["province"], "from-file")
        agent.wait_message(AGENT_STARTING, count=2)
        # The copy's first heartbeat is answered without commands.
        center.wait_requests(2, HEARTBEAT_PATH)
        agent.wait_message(HEARTBEAT_SENT, count=1)

        copies = agent.group_members()
        self.assertEqual(len(copies), 1, "exactly one new copy runs")
        argv = self.read_proc(copies[0], "cmdline").split(b"\0")[:-1]
        # The copy was handed the secrets (its register body equals the first)
        # and hid them from its command line as the first copy did.
        hidden = {FAKE_SECRET: "*" * len(FAKE_SECRET), FAKE_PROXY_PASS: "*" * len(FAKE_PROXY_PASS)}
        expected = [os.path.realpath(self.binary).encode()] + [hidden.get(a, a).encode() for a in args]
        self.assertEqual(argv, expected)
        self.assertEqual(os.readlink(f"/proc/{copies[0]}/cwd"), os.path.realpath(self.tmp))
        environ = sorted(self.read_proc(copies[0], "environ").split(b"\0")[:-1])
        self.assertEqual(environ, sorted(f"{k}={v}".encode() for k, v in agent.env.items()))

        messages = agent.messages()
        self.assertNotIn(AGENT_SHUTTING_DOWN, messages)
        self.assertNotIn(CONFIG_UPDATE_COMMAND, messages)
        self.assertEqual(messages.count(RESTART_COMMAND), 1)

    @without_service_script
    @expected_failure_under_emulation(
        "qemu-user answers readlink /proc/self/exe for a deleted program with ENOENT rather than the "
        "path marked (deleted), and its posix_spawn would report a failed exec as a start"
    )
    def test_failed_restart_carries_on(self):
        bindir = os.path.join(self.tmp, "bin")
        os.mkdir(bindir)
        copy = os.path.join(bindir, "quellmor")
        shutil.copy2(self.binary, copy)
        center = self.start_center()
        agent = self.start_agent(self.node_args(center.url, interval=1), binary=copy)
        agent.wait_message(REGISTERED)
        center.wait_requests(1, HEARTBEAT_PATH)
        os.remove(copy)
        center.queue_command("e2e-node", "RESTART")
        center.queue_command("e2e-node", "UPDATE_PROXY_PASS")

        failed = agent.wait_message(RESTART_FAILED)
        self.assertEqual(failed.level, "ERROR")
        self.assertEqual([k for k, _ in failed.member_pairs], ["error"])
        self.assertTrue(failed.members["error"])
        self.assert_stack(failed)
        agent.wait_message(PROXY_PASS_UPDATE_COMMAND)
        after = [(e.message, e.member_pairs) for e in agent.entries() if e.index > failed.index][:2]
        self.assertEqual(after, [(RECEIVED_COMMAND, [["type", "UPDATE_PROXY_PASS"]]),
                                 (PROXY_PASS_UPDATE_COMMAND, [])])

        beats = len(center.requests(HEARTBEAT_PATH))
        center.wait_requests(beats + 1, HEARTBEAT_PATH, timeout=5)
        # A later RESTART tries again.
        center.queue_command("e2e-node", "RESTART")
        agent.wait_message(RESTART_FAILED, count=2)
        self.assertIsNone(agent.proc.poll(), "the agent keeps running")
        self.assertEqual(len(center.requests(REGISTER_PATH)), 1)
        self.assertEqual(agent.group_members(), [])


@unittest.skipUnless(
    DISPOSABLE or PRIVATE_INIT_D,
    f"creates {SERVICE_SCRIPT}: only under private_init_d.sh, or as root in a disposable environment "
    "(QUELLMOR_E2E_DISPOSABLE_ROOT=1)",
)
class ServiceScriptRestart(AgentTestCase):
    def test_service_script_is_run_and_the_agent_exits(self):
        if PRIVATE_INIT_D:
            self.assertTrue(os.path.ismount("/etc/init.d"), "/etc/init.d is not the private mount")
        self.assertFalse(os.path.lexists(SERVICE_SCRIPT), "refusing to replace an existing service script")
        marker = os.path.join(self.tmp, "restarted")
        with open(SERVICE_SCRIPT, "w") as f:
            f.write(f'#!/bin/sh\necho "$@" > {marker}\n')
        os.chmod(SERVICE_SCRIPT, stat.S_IRWXU)
        self.addCleanup(os.remove, SERVICE_SCRIPT)
        center = self.start_center()
        center.script(HEARTBEAT_PATH, Response.commands("RESTART", "UPDATE_CONFIG"))
        agent = self.start_agent(self.node_args(center.url, interval=1))
        self.assertEqual(agent.wait_exit(15), 0)
        found = agent.wait_message(SERVICE_RESTART)
        self.assertEqual(found.level, "INFO")
        # The script's own write may come after the agent has ended.
        recorded = wait_until(lambda: _read(marker), 5, "the service script's record of its arguments")
        self.assertEqual(recorded, "restart\n")
        self.assertNotIn(CONFIG_UPDATE_COMMAND, agent.messages())
        self.assertEqual(len(center.requests(REGISTER_PATH)), 1)


if __name__ == "__main__":
    unittest.main()
