"""A run from an image file stopped while a chunk of the image is on its way,
on a box that stops reading its data endpoint at Stop."""

import glob
import json
import os
import re
import subprocess
import time

from nerivo_e2e import ProgramTest, wait_for


class StopTest(ProgramTest):

    def light_colour(self, name):
        """The colour (r, g, b) at the middle of a light, as the screen shows it."""
        s = self.session
        def named():
            for node in s._walk(s.app):
                try:
                    if node.name == name:
                        return node
                except Exception:
                    continue
            return None

        light = wait_for(f"the {name!r}", named)
        box = light.queryComponent().getExtents(s.atspi.DESKTOP_COORDS)
        shot = s.screenshot(os.path.join(s.folder, "lights.png"))
        pixel = subprocess.run(["convert", shot, "-crop", f"1x1+{box.x + box.width // 2}+{box.y + box.height // 2}",
                                "-depth", "8", "txt:-"], capture_output=True, text=True, timeout=20, check=True).stdout
        # "# ImageMagick pixel enumeration: ...", then "0,0: (r,g,b)  #RRGGBB  srgb(...)"
        found = re.search(r"^0,0: \((\d+),(\d+),(\d+)", pixel, re.MULTILINE)
        if not found:
            raise AssertionError(f"no pixel in {pixel!r}")
        return tuple(int(found.group(i)) for i in (1, 2, 3))

    def test_a_run_stopped_mid_chunk_ends_stopped_without_an_error(self):
        s = self.session
        path = os.path.join(s.home, "card.img")
        with open(path, "wb") as f:
            f.write(os.urandom(48 * 1024 * 1024))

        self.connected()
        page = s.page("Duplication Settings")
        mode = s.wait_find("combo box", label="Operation Mode", root=page)
        wait_for("the box's operation mode in the form", lambda: s.chosen(mode) == "Duplicate Only")
        s.choose(s.wait_find("combo box", label="Duplication Data Source", root=page), "Image File")
        source = s.wait_find("text", label="Source File", root=page)
        wait_for("the source file field enabled", lambda: s.enabled(source))
        s.set_text(source, path)
        s.press_button("Save Settings *", root=page)
        saved = s.dialog()
        s.press_button("OK", root=saved)
        wait_for("the record saved on the box", lambda: s.fields("settings 1")["dataSource"] == "1")

        self.assertTrue(s.control(f"expect-image 1 {path}").startswith("ok"))
        s.press_button("Start")
        s.wait_status("image data arriving", lambda f: int(f.get("copy", "0/0").split("/")[0]) >= 2 << 20,
                      timeout=30)
        # The next chunk stays on its way (the box takes nothing of it until
        # the host gives up on it), and Stop is pressed meanwhile.
        self.assertIn("ok", s.control("fault 1 0x02 timeout 1"))
        time.sleep(1)
        s.press_button("Stop")
        stopped = s.wait_status("the box stopped (state -3)", lambda f: f.get("state") == "-3")
        received, requested = (int(n) for n in stopped["copy"].split("/"))
        print(f"stopped with {received} of {requested} bytes asked for received")

        # A chunk the box never took would fail after the data endpoint's
        # time-out of 5 s and its retry's: the window is looked at after that.
        records = os.path.join(s.home, ".local", "share", "nerivo-manager")

        def stopped_record():
            for name in glob.glob(os.path.join(records, "**", "*.json"), recursive=True):
                with open(name, encoding="utf-8") as f:
                    if json.load(f).get("ended") == "stopped":
                        return name
            return None

        wait_for("the run's record", stopped_record)
        time.sleep(11)

        status = s.fields("status 1")
        self.assertEqual(status["state"], "-3", "the box is still stopped")
        self.assertEqual(status["refused"], "0", "the box met no data after Stop")
        self.assertEqual(status["mismatch"], "-1", "what arrived is the image")
        debug = s.text(s.wait_find("text", "Debug Log"))
        self.assertNotIn("ERROR on image TX.", debug)
        self.assertNotIn("Retrying", debug)
        r, g, b = self.light_colour("Error light")
        self.assertFalse(r > 150 and g < 100 and b < 100, f"the error light is red: {(r, g, b)}")
        with open(stopped_record(), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["ended"], "stopped")
        s.wait_find("push button", "Reset")
