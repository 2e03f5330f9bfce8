"""The control file of the test stand-ins (tests/spoke/stand_in_hub.py,
tests/hubspoke/drop_proxy.py): a JSON object that a test rewrites between
requests and the stand-in reads afresh at every request."""
import json


class ControlFile:
    """read() answers the file's object ({} while there is none or it does
    not read); on_change() runs each time its text differs from the last."""

    def __init__(self, path, on_change=lambda: None):
        self.path, self.on_change, self.text = path, on_change, None

    def read(self):
        if not self.path:
            return {}
        try:
            with open(self.path, encoding="utf-8") as f:
                text = f.read()
        except OSError:
            return {}
        if text != self.text:
            self.text = text
            self.on_change()
        try:
            return json.loads(text)
        except ValueError:
            return {}
