"""The state folder of the simulated peers of the end-to-end tests: what a
peer has seen goes out as whole files, and what the test tells it comes in
as one JSON file at a time. Python 3's standard library only."""
import json
import os


def write_file(path, text):
    """Replaces the file whole: a reader never sees half of it."""
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def take_settings(folder):
    """The JSON object of folder/set.json, which is deleted; None when
    there is none."""
    # The test renames a complete file into place, so one that is there can
    # be read whole.
    path = os.path.join(folder, "set.json")
    try:
        with open(path, encoding="utf-8") as f:
            changes = json.load(f)
    except FileNotFoundError:
        return None
    os.remove(path)
    return changes
