"""The shipped user service's commands, run as systemd runs a oneshot
service: in order, each to the end; a failure stops the rest, but where its
line begins with "-" (systemd's prefix for a failure that does not count)
and for the statuses SuccessExitStatus= names."""

import pathlib
import re
import shlex
import subprocess

SERVICE = pathlib.Path(__file__).resolve().parent.parent / "sync" / "adresar-sync.service"


def service_commands(home, tool="adresar-vcard", unit=SERVICE):
    """Each ExecStart= line as (argv, whether its failure counts), with %h the
    home and the installed tool's path replaced by `tool`."""
    text = pathlib.Path(unit).read_text()
    commands = []
    for line in re.findall(r"(?m)^ExecStart=(.*)$", text):
        counts = not line.startswith("-")
        argv = shlex.split(line.lstrip("-").replace("%h", str(home)))
        if argv[0] == "/usr/bin/adresar-vcard":
            argv[0] = str(tool)
        commands.append((argv, counts))
    return commands


def success_statuses(unit=SERVICE):
    text = pathlib.Path(unit).read_text()
    return {0} | {int(code) for line in re.findall(r"(?m)^SuccessExitStatus=(.*)$", text) for code in line.split()}


def start_service(home, tool="adresar-vcard", env=None, cwd=None, timeout=120):
    """One run of the service; every command's result, up to the one that
    failed it. The last result's status tells whether the run failed."""
    success = success_statuses()
    results = []
    for argv, counts in service_commands(home, tool):
        done = subprocess.run(argv, capture_output=True, cwd=cwd or home, env=env, timeout=timeout, check=False)
        results.append(done)
        if counts and done.returncode not in success:
            break
    return results


def failed(results):
    """Whether the run the results are of failed, as systemd tells it."""
    success = success_statuses()
    return any(counts and done.returncode not in success
               for (_, counts), done in zip(service_commands("."), results))
