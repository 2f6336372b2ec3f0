"""The Release gateway started for one benchmark script: a temporary data folder with a copy of
the program and its assets, free loopback ports for the API, the WebSocket server and the web
front, no instrument server, no MQTT or cloud relay, and its beacon sent to a loopback port."""
import json, os, shutil, socket, subprocess, tempfile, time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Gateway:
    def __init__(self, binary, prefix="bench-", **app):
        self.folder = tempfile.mkdtemp(prefix=prefix)
        shutil.copy2(binary, os.path.join(self.folder, "quillon"))
        shutil.copytree(os.path.join(os.path.dirname(binary), "assets"), os.path.join(self.folder, "assets"))
        self.api, self.ws, self.front = free_port(), free_port(), free_port()
        installation = os.path.join(self.folder, "assets", "installation.json")
        with open(installation) as f:
            settings = json.load(f)
        settings["webFrontPort"] = self.front
        with open(installation, "w") as f:
            json.dump(settings, f)
        config = {"tcpPort": self.api, "wsPort": self.ws, "wsEnabled": True, "activeUI": True, "nerida": False,
                  "deviceTcpServer": False,
                  "mqtt": {"enabled": False, "username": "", "port": 1883, "host": "", "ssl": False}}
        config.update(app)
        with open(os.path.join(self.folder, "config.json"), "w") as f:
            json.dump({"app": config}, f)
        self.log_path = os.path.join(self.folder, "out.log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [os.path.join(self.folder, "quillon")], cwd=self.folder, stdin=subprocess.DEVNULL, stdout=log,
                stderr=log, env=dict(os.environ, XDG_DATA_HOME=self.folder, QUILLON_BEACON_TARGET="127.0.0.1:9"))
        end = time.time() + 60
        while b"Quillon is ready!" not in open(self.log_path, "rb").read():
            if time.time() > end or self.process.poll() is not None:
                self.stop()
                raise SystemExit("the gateway did not get ready; its output: " + self.log_path)
            time.sleep(0.2)

    @property
    def pid(self):
        return self.process.pid

    def port(self, door):
        return {"api": self.api, "ws": self.ws, "front": self.front}[door]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
        shutil.rmtree(self.folder, ignore_errors=True)
