#!/usr/bin/python3
"""Printer reports of the sizes large printers send, built from a real X1 report (the shared
fixture bambuboard_X1_mercury_RUNNING_compact.json, 5 KB, one filament unit of four slots).

  h2d   about 10.7 KB: what an H2D sends. Two filament units of four slots (the second unit is the
        first one's four trays with their own tag ids, identities and colours), two external
        spools in "vir_slot" (copies of "vt_tray" with ids 254 and 255), the second nozzle and
        the H2D's per-extruder and chamber members under "device" (made of the X1's own nozzle
        and temperature fields, one entry per extruder), and the H2D's longer warning list.
  x1c4  the X1 report with its filament-unit list extended to four units (ids 0-3), as a
        four-unit X1C sends: about 12 KB.

Values keep the kinds the real report gives them (numbers as text where the X1 sends text).
Written compact, with the member order of the source.

Usage: bambu_report_variants.py OUT_DIR [SOURCE.json]
Writes OUT_DIR/h2d_two_units.json and OUT_DIR/x1c_four_units.json and prints their sizes.
"""
import copy
import json
import os
import sys

SOURCE = "/work/shared/fixtures/bambu-mqtt/bambuboard_X1_mercury_RUNNING_compact.json"
COLOURS = ["F4EE2AFF", "0A2989FF", "C12E1FFF", "FFFFFFFF", "00AE42FF", "8E9089FF", "EC008CFF", "161616FF",
           "A3D8E1FF", "F7D959FF", "D02727FF", "3F8E43FF", "5E43B7FF", "E4BD68FF", "9D2235FF", "C5EDCEFF"]


def hex_id(seed, n):
    out, x = "", seed * 2654435761 % (1 << 32)
    while len(out) < n:
        x = (x * 1103515245 + 12345) % (1 << 31)
        out += "%08X" % x
    return out[:n]


def unit(base, uid):
    u = copy.deepcopy(base)
    u["id"] = str(uid)
    # What newer firmware adds to every unit: which extruder it feeds and how its drying goes.
    u["info"] = str(1003 + uid * 256)
    u["dry_time"] = 0
    u["humidity_raw"] = str(27 + uid)
    u["humidity"] = str(2 + uid % 4)
    u["temp"] = "%.1f" % (21.1 + uid * 0.7)
    for t in u["tray"]:
        slot = uid * 4 + int(t["id"])
        t["tag_uid"] = hex_id(slot + 1, 16)
        t["tray_uuid"] = hex_id(slot + 101, 32)
        t["tray_color"] = COLOURS[slot % len(COLOURS)]
        t["cols"] = [t["tray_color"]]
    return u


def build(source):
    with open(source) as f:
        report = json.load(f)
    p = report["print"]
    first = p["ams"]["ams"][0]

    x1c4 = copy.deepcopy(report)
    x1c4["print"]["ams"]["ams"] = [unit(first, i) for i in range(4)]
    x1c4["print"]["ams"]["ams_exist_bits"] = "f"
    x1c4["print"]["ams"]["tray_exist_bits"] = "ffff"
    x1c4["print"]["ams"]["tray_read_done_bits"] = "ffff"
    x1c4["print"]["ams"]["tray_is_bbl_bits"] = "ffff"

    h2d = copy.deepcopy(report)
    q = h2d["print"]
    q["ams"]["ams"] = [unit(first, i) for i in range(2)]
    for u in q["ams"]["ams"]:
        u["dry_setting"] = {"dry_duration": -1, "dry_filament": "", "dry_temperature": -1}
        u["dry_sf_reason"] = []
    q["ams"]["ams_exist_bits"] = "3"
    q["ams"]["tray_exist_bits"] = "ff"
    q["ams"]["tray_read_done_bits"] = "ff"
    q["ams"]["tray_is_bbl_bits"] = "ff"
    q["ams"]["cali_id"] = 0
    q["ams"]["cali_stat"] = 0
    q["ams"]["unbind_ams_stat"] = 0
    right = copy.deepcopy(p["vt_tray"])
    right["id"] = "255"
    q["vir_slot"] = [copy.deepcopy(p["vt_tray"]), right]
    nozzle = p["device"]["nozzle"]["0"]
    q["device"] = {
        "airduct": {"modeCur": 0, "modeList": [{"ctrl": [16, 32, 48], "modeId": 0, "off": [96]},
                                               {"ctrl": [16], "modeId": 1, "off": [32, 48]}],
                    "parts": [{"func": 0, "id": 16, "range": 6553600, "state": 0},
                              {"func": 1, "id": 32, "range": 6553600, "state": 0},
                              {"func": 2, "id": 48, "range": 6553600, "state": 0},
                              {"func": 3, "id": 96, "range": 6553600, "state": 0}]},
        "bed": {"info": {"temp": p["bed_temper"] * 65536 + p["bed_target_temper"]}, "state": 2},
        "bed_temp": p["bed_temper"],
        "cam": {"laser": {"cond": 252, "state": 0}},
        "ctc": {"info": {"temp": p["chamber_temper"]}, "state": 0},
        "ext_tool": {"calib": 2, "mount": 0, "type": ""},
        "extruder": {"info": [{"filam_bak": [], "hnow": 0, "hpre": 0, "htar": 0, "id": i, "info": 0x55,
                               "snow": 0xFF00 + i, "spre": 0xFF00 + i, "star": 0xFF00 + i, "stat": 0,
                               "temp": nozzle["temp"]} for i in range(2)],
                     "state": 0x101},
        "fan": p["device"]["fan"],
        "laser": {"power": 0},
        "nozzle": {"exist": 3, "info": [{"diameter": 0.4, "id": i, "tm": 0, "type": "HS01", "wear": 0}
                                        for i in range(2)], "state": 0},
        "plate": {"base": 1, "cali2d_id": "", "cur_id": "", "mat": 2, "tar_id": ""},
        "type": 1,
    }
    q["hms"] = p["hms"] + [{"attr": 0x07012000, "code": 0x00030004}, {"attr": 0x03002500, "code": 0x00030002}]
    q["upgrade_state"]["new_ver_list"] = [{"cur_ver": "01.00.00.%02d" % i, "name": n, "new_ver": ""}
                                          for i, n in enumerate(["ota", "ams/0", "ams/1", "th", "mc", "ahb"])]
    # The H2D's job members beside the X1's.
    q["job"] = {"cur_stage": {"idx": 0, "state": 2}, "stage": [{"clock_in": False, "color": ["", ""], "diameter": [0.4, 0.4],
                                                                "est_time": 0, "heigh": 0.0, "idx": i,
                                                                "print_then": False, "proc_list": [],
                                                                "tool": ["", ""]} for i in range(2)]}
    q["cfg"] = "40808C9"
    q["fun"] = "3EC18FFF9CFF"
    q["stat"] = "46258008"
    q["aux"] = "6100400"
    q["batch_id"] = 0
    q["design_id"] = ""
    q["model_id"] = ""
    q["percent"] = p["mc_percent"]
    q["prepare_per"] = 100
    q["remain_time"] = p["mc_remaining_time"]
    q["care"] = [{"id": n, "info": "0"} for n in ["cr", "ls", "lr", "nc", "ld", "ac", "fn"]]
    q["timelapse"] = {"record": "disable", "tl_type": 0}
    q["ipcam"].update({"brtc": 0, "bs_state": 0, "laser_preview_res": 5, "timelapse": "disable",
                       "tl_store_hpd_type": 2, "tl_store_path_type": 2, "tutk_server": "disable"})
    q["xcam"].update({"cfg": 2424887, "nozzle_clump_detector": True, "pileup_detector": True,
                      "purgechutepileup_detector": True, "airprint_detector": True})
    q["net"]["info"].append({"ip": 0, "mask": 0})
    q["lights_report"].append({"mode": "off", "node": "chamber_light2"})
    q.update({"ap_err": 0, "mc_action": 0, "mc_err": 0, "mc_stage": 2, "nozzle_temper2": p["nozzle_temper"],
              "sdcard_state": 1, "storage": {"free": 29342, "total": 30511}, "online_ahb": False})
    return h2d, x1c4


def main():
    out = sys.argv[1]
    source = sys.argv[2] if len(sys.argv) > 2 else SOURCE
    os.makedirs(out, exist_ok=True)
    h2d, x1c4 = build(source)
    for name, r in (("h2d_two_units.json", h2d), ("x1c_four_units.json", x1c4)):
        path = os.path.join(out, name)
        with open(path, "w") as f:
            f.write(json.dumps(r, separators=(",", ":")))
        print("%s %d bytes" % (path, os.path.getsize(path)))


if __name__ == "__main__":
    main()
