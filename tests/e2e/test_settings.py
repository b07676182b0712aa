"""The settings form against the box's record: save, reconnect, and a run
from an image file chosen in the form."""

import os
import subprocess

from nerivo_e2e import ProgramTest, wait_for



class SettingsTest(ProgramTest):

    def form(self):
        """The settings page once it shows the box's record (duplicate only,
        master card, pattern A55A, as the virtual box starts)."""
        self.connected()
        s = self.session
        page = s.page("Duplication Settings")
        mode = s.wait_find("combo box", label="Operation Mode", root=page)
        wait_for("the box's operation mode (Duplicate Only) in the form", lambda: s.chosen(mode) == "Duplicate Only")
        return page

    def save(self, page):
        """Presses Save Settings (marked "*" while the page holds unsaved
        edits), closes the success box; the box's record then."""
        s = self.session
        s.press_button("Save Settings *", root=page)
        box = s.dialog()
        self.assertIn("Settings Saved Successfully", s.dialog_texts(box))
        s.press_button("OK", root=box)
        return wait_for("the record saved on the box", lambda: (f := s.fields("settings 1"))["saves"] == "1" and f)

    def test_saved_settings_reach_the_box(self):
        s = self.session
        page = self.form()
        s.choose(s.wait_find("combo box", label="Operation Mode", root=page), "Duplicate & Verify")
        s.choose(s.wait_find("combo box", label="Duplication Data Source", root=page), "Hex Pattern")
        pattern = s.wait_find("text", label="Pattern (16-bit hex word)", root=page)
        wait_for("the pattern field enabled", lambda: s.enabled(pattern))
        s.set_text(pattern, "12EF")
        held = self.save(page)
        self.assertEqual((held["duplicate"], held["verify"], held["dataSource"]), ("1", "1", "2"))
        self.assertEqual((held["patternHigh"], held["patternLow"]), ("0x12", "0xEF"))
        self.assertEqual(held["mediaTestThousandths"], "100", "what was not edited is saved as the box held it")

    def test_after_a_reconnect_the_form_shows_the_box_record_not_an_unsaved_edit(self):
        s = self.session
        page = self.form()
        s.choose(s.wait_find("combo box", label="Operation Mode", root=page), "Verify Only")
        self.assertIn("ok", s.control("unplug 1"))
        s.wait_status("the box gone", lambda f: f.get("attached") == "0")
        s.wait_find("push button", "Connect")
        self.assertIn("ok", s.control("plug 1"))
        page = self.form()  # waits for the connection and for "Duplicate Only" again
        pattern = s.wait_find("text", label="Pattern (16-bit hex word)", root=page)
        self.assertEqual(s.text(pattern), "A55A")
        self.assertEqual(s.fields("settings 1")["verify"], "0", "the edit was never saved")

    def test_image_file_run_from_a_folder_with_a_non_ascii_name(self):
        s = self.session
        folder = os.path.join(s.home, "Bilder-\u00dc")
        os.makedirs(folder)
        path = os.path.join(folder, "karte.img")
        image = os.urandom(1_500_300)  # not a multiple of 512
        with open(path, "wb") as f:
            f.write(image)

        page = self.form()
        s.choose(s.wait_find("combo box", label="Operation Mode", root=page), "Duplicate & Verify")
        s.choose(s.wait_find("combo box", label="Duplication Data Source", root=page), "Image File")
        source = s.wait_find("text", label="Source File", root=page)
        wait_for("the source file field enabled", lambda: s.enabled(source))
        s.set_text(source, path)
        held = self.save(page)
        self.assertEqual((held["verify"], held["dataSource"]), ("1", "1"))

        self.assertTrue(s.control(f"expect-image 1 {path}").startswith("ok"))
        s.press_button("Start")
        done = s.wait_status("the run done (state 8)", lambda f: f.get("state") in ("8", "-8"), timeout=30)
        self.assertEqual(done["state"], "8")
        self.assertEqual(done["image-check"], "ok", "both passes: the file up to its last whole sector, then 0xAA")
        self.assertEqual(done["image"], str(len(image) // 512), "the sectors announced")
        received, requested = done["copy"].split("/")
        self.assertEqual(received, requested)
        self.assertEqual(done["verify"], done["copy"])
        s.wait_find("push button", "Reset")

    def test_a_damaged_gz_image_is_shown_as_damaged_and_start_refuses_it(self):
        s = self.session
        raw = os.path.join(s.home, "card.img")
        with open(raw, "wb") as f:
            f.write(bytes(range(256)) * 4096 + os.urandom(1 << 20))
        subprocess.run(["gzip", "-n", raw], check=True)
        path = raw + ".gz"
        with open(path, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 0x10  # one bit of the compressed data: only its CRC-32 tells
        with open(path, "wb") as f:
            f.write(data)

        page = self.form()
        s.choose(s.wait_find("combo box", label="Duplication Data Source", root=page), "Image File")
        source = s.wait_find("text", label="Source File", root=page)
        wait_for("the source file field enabled", lambda: s.enabled(source))
        s.set_text(source, path)
        self.assertEqual(self.save(page)["dataSource"], "1")

        def damaged_line():
            return next((n for n in s._walk(page) if n.getRoleName() == "label"
                         and s.text(n).startswith("Damaged, not usable: the gzip data is damaged")), None)
        wait_for("the line under the picker saying the image is damaged, and why", damaged_line, timeout=30)

        s.press_button("Start")
        box = s.dialog()
        texts = " ".join(s.dialog_texts(box))
        self.assertIn("The image file cannot be used: the gzip data is damaged", texts)
        s.press_button("OK", root=box)
        self.assertEqual(s.fields("status 1")["state"], "3", "the box was not told to start")
