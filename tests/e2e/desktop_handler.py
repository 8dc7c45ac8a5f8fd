"""A recording stand-in for the desktop's default handler of addresses: a desktop
entry for http, https, the application's own scheme and mailto, made the default in a
private mimeapps.list, whose program appends each address it is given to a file."""
import os
import stat


class RecordingHandler:
    def __init__(self, tmp):
        self.record = os.path.join(tmp, "opened.txt")
        script = os.path.join(tmp, "record-open.sh")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> {self.record}\n")
        os.chmod(script, stat.S_IRWXU)
        data = os.path.join(tmp, "xdg-data")
        config = os.path.join(tmp, "xdg-config")
        os.makedirs(os.path.join(data, "applications"), exist_ok=True)
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(data, "applications", "zorva-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                    f"Exec={script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;"
                    "x-scheme-handler/zorva;x-scheme-handler/mailto;\n")
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n"
                    "x-scheme-handler/https=zorva-recorder.desktop\n"
                    "x-scheme-handler/http=zorva-recorder.desktop\n"
                    "x-scheme-handler/zorva=zorva-recorder.desktop\n"
                    "x-scheme-handler/mailto=zorva-recorder.desktop\n")
        self.env = {"XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config, "XDG_DATA_DIRS": "/usr/share"}

    def opened(self):
        try:
            with open(self.record) as f:
                return f.read().split()
        except FileNotFoundError:
            return []
