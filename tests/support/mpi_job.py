"""The environment of one MPI job a test starts: a temporary folder of the
job's own for the MPI library's session files, and Open MPI told to run as
root, with more ranks than cores and without the single-copy transport a
container may refuse (MPICH ignores these variables).

Open MPI makes and removes one session folder per user and machine in the
temporary folder; a job that starts while another ends races on it ("mkdir
... File exists", orte_init failed), so no two jobs of the suite share one.

As a command, `mpi_job.py COMMAND...` runs COMMAND in such an environment and
removes its folder after: for CTest cases that start mpiexec themselves.
"""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile

SETTINGS = {
    "OMPI_ALLOW_RUN_AS_ROOT": "1",
    "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
    "OMPI_MCA_rmaps_base_oversubscribe": "1",
    "OMPI_MCA_btl_vader_single_copy_mechanism": "none",
}


def environment(folder, env=None, **changes):
    """`env` (by default this process's) for a job whose temporary folder is
    `folder`, with `changes` made last."""
    result = dict(os.environ if env is None else env)
    result.update(SETTINGS)
    result.update(TMPDIR=folder, OMPI_MCA_orte_tmpdir_base=folder)
    result.update(changes)
    return result


@contextlib.contextmanager
def own_folder(env=None, **changes):
    """The environment of one job, its folder made now and removed on leaving."""
    folder = tempfile.mkdtemp(prefix="th-mpi-")
    try:
        yield environment(folder, env, **changes)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run(command, env=None, **options):
    """subprocess.run of one job in a folder of its own."""
    with own_folder(env) as job:
        return subprocess.run(command, env=job, **options)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(run(sys.argv[1:]).returncode)
