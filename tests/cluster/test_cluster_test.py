"""scripts/test-cluster and its agent: the hosts they make, where run places
the ranks, the lock that keeps the cluster up under a running job, and
nothing left behind by down, by a failed up or by an interrupted one.

usage: test_cluster_test.py TEST_CLUSTER MPIEXEC [TEST_NAME ...]

The cases work on a cluster of their own (TERRAIN_TEST_CLUSTER), which they
take down and up at will, so that the tests that use the default cluster
meanwhile are not disturbed: tqN on 10.231.N.0/24, N the first number no
other copy of this test holds. It is removed at the end. Exits 77 (skipped)
where this machine cannot make a cluster.
"""

import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

# The suite's one way to start an MPI job (tests/support).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import mpi_job  # noqa: E402

CLUSTER = AGENT = MPIEXEC = None  # set from the command line
JOBS = None  # the folder of the jobs' temporary folders, for the test's lifetime
SKIPPED = 77
NAME = NET = HOST1 = HOST2 = HOSTS = BRIDGE = HOSTS_TAG = None  # set by claim_cluster
LOCKS = "/run/lock"


def claim_cluster():
    """Picks the test's own cluster, held by a lock for the test's lifetime;
    returns the claim's file."""
    global NAME, NET, HOST1, HOST2, HOSTS, BRIDGE, HOSTS_TAG
    os.makedirs(LOCKS, exist_ok=True)
    for number in range(1, 251):
        claim = open(os.path.join(LOCKS, "terrain-test-cluster-tq%d.claim" % number), "a")
        try:
            fcntl.flock(claim, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            claim.close()
            continue
        NAME, NET = "tq%d" % number, "10.231.%d" % number
        HOST1, HOST2 = NAME + "1", NAME + "2"
        HOSTS = {HOST1: NET + ".11", HOST2: NET + ".12"}
        BRIDGE = NAME + "net0"
        HOSTS_TAG = "# terrain test cluster " + NAME
        return claim
    raise RuntimeError("every test cluster tq1 to tq250 is claimed")


def environment(**changes):
    """For a command of the cluster script: a job it starts gets a temporary
    folder of its own, inside the test's scratch folder (removed with it)."""
    folder = tempfile.mkdtemp(prefix="mpi-", dir=JOBS)
    return mpi_job.environment(folder, TERRAIN_TEST_CLUSTER=NAME, TERRAIN_TEST_CLUSTER_NET=NET, **changes)


def cluster(*args, env=None, timeout=120):
    return subprocess.run([CLUSTER, *args], capture_output=True, text=True, env=env or environment(),
                          timeout=timeout)


def agent(*args):
    return subprocess.run([AGENT, *args], capture_output=True, text=True, timeout=60)


def rank_variable():
    # Open MPI and MPICH each tell a rank its number in their own variable.
    return "${OMPI_COMM_WORLD_RANK:-$PMI_RANK}"


def leftovers():
    """What of the cluster exists: namespaces, links, /etc/hosts lines."""
    found = []
    namespaces = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    found += ["namespace " + n for n in HOSTS if re.search(r"^%s\b" % n, namespaces, re.M)]
    found += ["probe namespace"] if NAME + "probe" in namespaces else []
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True).stdout
    found += ["link " + n for n in (BRIDGE, HOST1 + "-br", HOST2 + "-br", NAME + "pb", NAME + "pv", NAME + "pw")
              if re.search(r"^\d+: %s[@:]" % n, links, re.M)]
    with open("/etc/hosts") as f:
        found += ["hosts line " + line.strip() for line in f if line.rstrip("\n").endswith(" " + HOSTS_TAG)]
    return found


def path_without(tool):
    """A folder of links to every program on PATH but one, for PATH."""
    folder = tempfile.mkdtemp(prefix="terrain_cluster_path_")
    for directory in os.environ.get("PATH", "/usr/bin:/bin").split(":"):
        if not os.path.isdir(directory):
            continue
        for name in os.listdir(directory):
            target = os.path.join(directory, name)
            if name != tool and not os.path.lexists(os.path.join(folder, name)) and os.access(target, os.X_OK):
                os.symlink(target, os.path.join(folder, name))
    return folder


def ip_shim(folder, action, on):
    """An ip on PATH in folder that runs the real one, but for a call whose
    arguments hold `on`, where it runs `action` (a shell command) instead."""
    real = shutil.which("ip")
    with open(os.path.join(folder, "ip"), "w") as f:
        f.write('#!/bin/sh\ncase "$*" in *"%s"*) %s ;; esac\nexec %s "$@"\n' % (on, action, real))
    os.chmod(os.path.join(folder, "ip"), 0o755)
    return folder + ":" + os.environ.get("PATH", "/usr/bin:/bin")


class TestCluster(unittest.TestCase):
    def setUp(self):
        up = cluster("up")
        self.assertEqual(up.returncode, 0, up.stderr)
        self.scratch = tempfile.mkdtemp(prefix="terrain_cluster_")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)
        # A case that took the cluster down gives it back to the others.
        cluster("up")

    def test_where_namespaces_are_refused_every_command_skips_and_touches_nothing(self):
        no_ip = path_without("ip")
        self.addCleanup(shutil.rmtree, no_ip)
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        rows = [
            ("not root", nobody, None, ("up", "down", "status", "run"), "network namespaces need root"),
            ("no ip", [], no_ip, ("up", "down", "status", "run"), "'ip' is not installed"),
            # Root of a user namespace: it may write /etc/hosts, but must not.
            ("root of a user namespace", ["unshare", "--user", "--map-root-user"], None, ("down",),
             "'ip netns add' was refused"),
        ]
        for label, prefix, path, commands, reason in rows:
            for command in commands:
                with self.subTest(label, command=command):
                    env = environment(**({"PATH": path} if path else {}))
                    words = [command] + (["--", MPIEXEC, "-n", "1", "true"] if command == "run" else [])
                    result = subprocess.run(prefix + [CLUSTER] + words, capture_output=True, text=True, env=env,
                                            timeout=60)
                    self.assertEqual(result.returncode, SKIPPED, result.stderr)
                    self.assertIn(reason, result.stderr)
                    self.assertIn("(skipped)", result.stderr)
                    self.assertEqual(cluster("status").returncode, 0, "the cluster was touched")

    def test_each_host_has_its_name_address_and_shared_memory(self):
        marker = "terrain-cluster-test-%d" % os.getpid()
        for host, address in HOSTS.items():
            other = HOST2 if host == HOST1 else HOST1
            # The options an MPI launcher gives ssh are passed over.
            result = agent("-x", "-l", "root", "-o", "BatchMode=yes", "-p", "22", host,
                           "hostname; ip -o -4 addr show %s; ip -o link show lo; touch /dev/shm/%s; "
                           "ls /dev/shm" % (BRIDGE, marker))
            self.assertEqual(result.returncode, 0, result.stderr)
            lines = result.stdout.splitlines()
            self.assertEqual(lines[0], host)
            self.assertIn(" %s/24 " % address, lines[1])
            self.assertIn("UP", lines[2])
            # Each start gets a /dev/shm of its own, empty, seen by no other host nor here.
            self.assertEqual(lines[3:], [marker])
            self.assertFalse(os.path.exists("/dev/shm/" + marker))
            self.assertEqual(agent(other, "ls /dev/shm").stdout, "")
            # The hosts reach each other by name.
            reach = agent(host, "getent hosts %s" % other)
            self.assertEqual(reach.stdout.split()[0], HOSTS[other], reach.stderr)

    def test_agent_runs_the_command_as_a_shell_would_and_passes_its_status(self):
        rows = [
            ("one string", ["printf '<%s>' 'a b' c; exit 3"], "<a b><c>", 3),
            ("several words", ["printf", "'<%s>'", "'a b'", "c"], "<a b><c>", 0),
            ("after --", ["--", HOST1, "echo", "$(hostname)"], HOST1 + "\n", 0),
        ]
        for label, words, out, status in rows:
            with self.subTest(label):
                result = agent(*(words if words[0] == "--" else [HOST1] + words))
                self.assertEqual((result.stdout, result.returncode), (out, status), result.stderr)
        unknown = agent(NAME + "9", "true")
        self.assertEqual(unknown.returncode, 255)
        self.assertIn("no host '%s9'" % NAME, unknown.stderr)

    def test_run_places_the_ranks_on_the_two_hosts(self):
        th1, th2 = HOST1, HOST2
        rows = [
            ("--consecutive", 1, [], [th1]),
            ("--consecutive", 2, [], [th1, th2]),
            ("--consecutive", 3, [], [th1, th1, th2]),
            ("--consecutive", 4, [], [th1, th1, th2, th2]),
            ("--interleaved", 3, [], [th1, th2, th1]),
            ("--interleaved", 4, [], [th1, th2, th1, th2]),
            ("--consecutive", 2, ["--ranks-per-host", "2"], [th1, th1]),
        ]
        script = 'echo "%s $(hostname) $(stat -f -c %%i /dev/shm) $CLUSTER_TEST_VALUE"' % rank_variable()
        for placement, ranks, options, expected in rows:
            with self.subTest(placement, ranks=ranks, options=options):
                result = cluster("run", placement, *options, "--", MPIEXEC, "-n", str(ranks), "sh", "-c", script,
                                 env=environment(CLUSTER_TEST_VALUE="passed on"))
                self.assertEqual(result.returncode, 0, result.stderr)
                ranks_seen = sorted(line.split(" ", 3) for line in result.stdout.splitlines())
                self.assertEqual([int(r[0]) for r in ranks_seen], list(range(ranks)), result.stdout)
                self.assertEqual([r[1] for r in ranks_seen], expected)
                # The ranks of a host share its /dev/shm, and no other host's.
                shm = {}
                for _, host, device, _ in ranks_seen:
                    shm.setdefault(host, set()).add(device)
                self.assertTrue(all(len(devices) == 1 for devices in shm.values()), shm)
                self.assertEqual(len(set.union(*shm.values())), len(shm), shm)
                self.assertEqual({r[3] for r in ranks_seen}, {"passed on"})

    def test_run_passes_the_status_and_a_signal_ends_the_job_on_both_hosts(self):
        failed = cluster("run", "--", MPIEXEC, "-n", "2", "sh", "-c", '[ "%s" = 1 ] && exit 3; exit 0' % rank_variable(),
                         env=environment())
        self.assertEqual(failed.returncode, 3, failed.stderr)

        pids = os.path.join(self.scratch, "pid")
        job = subprocess.Popen([CLUSTER, "run", "--interleaved", "--", MPIEXEC, "-n", "2", "sh", "-c",
                                'echo $$ > %s.%s; exec sleep 120' % (pids, rank_variable())],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment())
        ranks = []
        deadline = time.monotonic() + 60
        while len(ranks) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
            ranks = [p for p in (pids + ".0", pids + ".1") if os.path.exists(p) and os.path.getsize(p) > 0]
        self.assertEqual(len(ranks), 2, "the ranks did not start")
        ranks = [int(read(p)) for p in ranks]
        job.send_signal(signal.SIGTERM)
        self.assertEqual(job.wait(timeout=60), 128 + signal.SIGTERM)
        deadline = time.monotonic() + 15
        while any(running(pid, "sleep") for pid in ranks) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual([pid for pid in ranks if running(pid, "sleep")], [], "ranks outlived the job")

    def test_down_waits_for_a_running_job_and_leaves_nothing(self):
        job = subprocess.Popen([CLUSTER, "run", "--", MPIEXEC, "-n", "2", "sh", "-c",
                                "sleep 3; hostname"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=environment())
        time.sleep(1.5)
        down = cluster("down")
        out, err = job.communicate(timeout=60)
        # The job ran to its end on both hosts, down only after it.
        self.assertEqual(job.returncode, 0, err)
        self.assertEqual(sorted(out.split()), [HOST1, HOST2])
        self.assertEqual(down.returncode, 0, down.stderr)
        self.assertEqual(leftovers(), [])
        self.assertEqual(cluster("down").returncode, 0, "down twice")
        self.assertEqual(cluster("status").returncode, 1)

    def test_concurrent_ups_make_one_cluster(self):
        self.assertEqual(cluster("down").returncode, 0)
        ups = [subprocess.Popen([CLUSTER, "up"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=environment()) for _ in range(3)]
        for up in ups:
            _, err = up.communicate(timeout=120)
            self.assertEqual(up.returncode, 0, err)
        status = cluster("status")
        self.assertEqual(status.returncode, 0, status.stdout)
        with open("/etc/hosts") as f:
            self.assertEqual(sorted(line.split()[1] for line in f if line.rstrip("\n").endswith(" " + HOSTS_TAG)),
                             [HOST1, HOST2])
        # Up again is nothing to do: the bridge is the same one.
        before = subprocess.run(["ip", "-o", "link", "show", BRIDGE], capture_output=True, text=True).stdout
        self.assertEqual(cluster("up").returncode, 0)
        after = subprocess.run(["ip", "-o", "link", "show", BRIDGE], capture_output=True, text=True).stdout
        self.assertEqual(before.split(":")[0], after.split(":")[0])

    def test_an_up_that_fails_or_is_stopped_halfway_leaves_nothing(self):
        self.assertEqual(cluster("down").returncode, 0)
        # The second host's address is the last step but the names.
        on = "addr add %s.12" % NET
        failing = ip_shim(tempfile.mkdtemp(dir=self.scratch), "exit 2", on)
        result = cluster("up", env=environment(PATH=failing))
        self.assertNotIn(result.returncode, (0, SKIPPED), result.stderr)
        self.assertEqual(leftovers(), [])

        marker = os.path.join(self.scratch, "reached")
        stalling = ip_shim(tempfile.mkdtemp(dir=self.scratch), "touch %s; sleep 3" % marker, on)
        up = subprocess.Popen([CLUSTER, "up"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=environment(PATH=stalling))
        deadline = time.monotonic() + 60
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(marker), "up did not reach the second host")
        up.send_signal(signal.SIGTERM)
        # bash runs its trap once the stalled step ends.
        self.assertEqual(up.wait(timeout=60), 128 + signal.SIGTERM)
        self.assertEqual(leftovers(), [])


def read(path):
    with open(path) as f:
        return f.read()


def running(pid, name):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.index("(") + 1:stat.rindex(")")] == name and stat[stat.rindex(")") + 2] != "Z"


def main():
    global CLUSTER, AGENT, MPIEXEC, JOBS
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    CLUSTER, MPIEXEC = sys.argv[1], sys.argv[2]
    AGENT = os.path.join(os.path.dirname(CLUSTER), "test-cluster-agent")
    if os.geteuid() != 0:
        print("test_cluster_test: the test cluster needs root (skipped)", file=sys.stderr)
        return SKIPPED
    claim = claim_cluster()
    JOBS = tempfile.mkdtemp(prefix="terrain_cluster_jobs_")
    try:
        up = cluster("up")
        if up.returncode == SKIPPED:
            print(up.stderr, end="", file=sys.stderr)
            return SKIPPED
        try:
            program = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], exit=False)
        finally:
            down = cluster("down")
        if down.returncode != 0 or leftovers():
            print("test_cluster_test: the test's cluster was not removed: %s %s" % (down.stderr, leftovers()),
                  file=sys.stderr)
            return 1
        return 0 if program.result.wasSuccessful() else 1
    finally:
        shutil.rmtree(JOBS, ignore_errors=True)
        # Nobody else uses this cluster while the claim is held: its files go.
        for name in ("terrain-test-cluster-%s.lock" % NAME, "terrain-test-cluster-%s.claim" % NAME):
            try:
                os.remove(os.path.join(LOCKS, name))
            except OSError:
                pass
        claim.close()


if __name__ == "__main__":
    sys.exit(main())
