"""A short scripted exchange with VopraAudioCLI, printed as a transcript."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "Tests", "EndToEnd"))
from harness import CLI  # noqa: E402


def show(direction, message):
    print("%s %s" % (direction, json.dumps(message, separators=(",", ":"))))


def main():
    cli = CLI()
    try:
        show("<-", cli.next_message())
        for command in ("ping", "getStatus", "stop"):
            message = {"id": command + "-1", "command": command}
            show("->", message)
            cli.send(command, id=message["id"])
            show("<-", cli.reply(message["id"]))
        cli.close_input()
        status = cli.wait()
        print("VopraAudioCLI exited with status %d after end of input." % status)
        for line in cli.wait_for_stderr(0, timeout=0.2):
            print("   stderr: " + line)
    finally:
        cli.kill()


if __name__ == "__main__":
    main()
