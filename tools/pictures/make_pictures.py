#!/usr/bin/python3
"""Draws the two help pictures that Kestrive carries:

  assets/api-example.png  1669 x 904, 8-bit RGB: our drawing of the shop's web
                          console on its key page, the key row and its copy
                          button marked, with Chinese notes.
  assets/support-qr.jpg   888 x 1131, baseline JPEG, 3 components: a scannable
                          QR code of the support WeChat ID with a caption. The
                          ID is also written as the JPEG comment, so a test can
                          tell that the picture matches the compiled-in setting.

Needs Debian's python3-pil, python3-qrcode and fonts-wqy-microhei (not needed
by the build or the tests, which use the committed files). Output depends only
on those packages and the arguments, so a second run gives the same bytes.

  tools/pictures/make_pictures.py [--wechat ID] [--out DIR]

Without --wechat the default of KESTRIVE_SUPPORT_WECHAT in cmake/Settings.cmake
is used; a build with another ID needs the picture made again with that ID.
"""
import argparse
import pathlib
import re
import shutil
import subprocess
import sys

import qrcode
import qrcode.constants
from PIL import Image, ImageDraw, ImageFont

ROOT = pathlib.Path(__file__).resolve().parents[2]
FONT = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"

EXAMPLE_SIZE = (1669, 904)
SUPPORT_SIZE = (888, 1131)

# Console colours.
INK = (38, 41, 44)
MUTED = (112, 120, 128)
LINE = (226, 230, 234)
PAGE = (246, 247, 249)
NAVY = (24, 39, 64)
BRAND = (29, 80, 133)
MARK = (214, 48, 49)
GREEN = (33, 140, 84)


def font(size):
    return ImageFont.truetype(FONT, size)


def default_wechat():
    text = (ROOT / "cmake" / "Settings.cmake").read_text(encoding="utf-8")
    m = re.search(r'set\(KESTRIVE_SUPPORT_WECHAT\s+"([^"]*)"', text)
    if not m:
        sys.exit("KESTRIVE_SUPPORT_WECHAT not found in cmake/Settings.cmake")
    return m.group(1)


def centred(draw, box, text, fnt, fill):
    left, top, right, bottom = box
    l, t, r, b = draw.textbbox((0, 0), text, font=fnt)
    draw.text((left + (right - left - (r - l)) / 2 - l, top + (bottom - top - (b - t)) / 2 - t), text,
              font=fnt, fill=fill)


def button(draw, box, text, fill, ink, outline=None):
    draw.rounded_rectangle(box, radius=6, fill=fill, outline=outline, width=2 if outline else 0)
    centred(draw, box, text, font(18), ink)


def badge(draw, centre, number):
    x, y = centre
    draw.ellipse((x - 19, y - 19, x + 19, y + 19), fill=MARK)
    centred(draw, (x - 19, y - 19, x + 19, y + 19), str(number), font(22), (255, 255, 255))


def api_example():
    img = Image.new("RGB", EXAMPLE_SIZE, (255, 255, 255))
    d = ImageDraw.Draw(img)
    w, h = EXAMPLE_SIZE

    # Browser frame.
    d.rectangle((0, 0, w, 54), fill=(222, 225, 230))
    for i, c in enumerate([(237, 106, 94), (245, 191, 79), (98, 197, 84)]):
        d.ellipse((20 + i * 26, 19, 36 + i * 26, 35), fill=c)
    d.rounded_rectangle((110, 11, 520, 43), radius=8, fill=(255, 255, 255))
    d.text((128, 16), "Fendral 控制台 · API 令牌", font=font(17), fill=INK)
    d.rounded_rectangle((560, 11, w - 24, 43), radius=16, fill=(244, 245, 247))
    d.text((584, 16), "控制台  ›  API 令牌", font=font(17), fill=MUTED)

    # Console header.
    d.rectangle((0, 54, w, 118), fill=NAVY)
    d.text((32, 68), "Fendral", font=font(30), fill=(255, 255, 255))
    d.text((172, 78), "API 中转控制台", font=font(18), fill=(170, 184, 204))
    d.text((w - 330, 76), "余额  ¥ 128.50", font=font(20), fill=(255, 255, 255))
    d.ellipse((w - 92, 66, w - 52, 106), fill=(72, 118, 176))
    centred(d, (w - 92, 66, w - 52, 106), "客", font(18), (255, 255, 255))

    # Side menu.
    d.rectangle((0, 118, 240, h), fill=PAGE)
    d.line((240, 118, 240, h), fill=LINE, width=2)
    menu = ["数据看板", "API 令牌", "使用日志", "充值钱包", "模型价格", "个人设置"]
    for i, item in enumerate(menu):
        top = 146 + i * 58
        if item == "API 令牌":
            d.rounded_rectangle((14, top, 226, top + 44), radius=8, fill=(223, 234, 248))
            d.rectangle((14, top, 19, top + 44), fill=BRAND)
            d.text((44, top + 10), item, font=font(20), fill=BRAND)
        else:
            d.text((44, top + 10), item, font=font(20), fill=INK)

    # Page title and actions.
    x0, x1 = 280, w - 40
    d.text((x0, 146), "API 令牌", font=font(32), fill=INK)
    d.text((x0, 196), "令牌用于在 Codex、Claude Code 等工具中调用接口，请勿泄露给他人。", font=font(18), fill=MUTED)
    button(d, (x1 - 150, 150, x1, 194), "+ 新建令牌", BRAND, (255, 255, 255))

    # Key table.
    cols = [("名称", 0), ("令牌", 160), ("分组", 500), ("已用额度", 620), ("状态", 760), ("创建时间", 860),
            ("操作", 1060)]
    top = 246
    d.rectangle((x0, top, x1, top + 50), fill=PAGE)
    for name, off in cols:
        d.text((x0 + 24 + off, top + 14), name, font=font(18), fill=MUTED)
    rows = [
        ("Kestrive", "sk-Fd3x••••••••••••••7Q2m", "默认", "¥ 12.40", "启用", "2026-11-02 20:14"),
        ("备用", "sk-Fd9k••••••••••••••K8wn", "claude", "¥ 3.05", "启用", "2026-10-18 09:37"),
        ("测试", "sk-FdT0••••••••••••••p1Zc", "默认", "¥ 0.00", "已禁用", "2026-09-30 16:52"),
    ]
    row_h = 66
    copy_box = None
    for r, row in enumerate(rows):
        y = top + 50 + r * row_h
        d.line((x0, y + row_h, x1, y + row_h), fill=LINE, width=1)
        for (name, off), value in zip(cols, row):
            fill = INK
            if name == "状态":
                fill = GREEN if value == "启用" else MUTED
            fnt = font(19) if name != "令牌" else ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", 18)
            d.text((x0 + 24 + off, y + 21), value, font=fnt, fill=fill)
        bx = x0 + 24 + 1060
        box = (bx, y + 15, bx + 76, y + 51)
        button(d, box, "复制", (234, 242, 252), BRAND, outline=(203, 220, 243))
        button(d, (bx + 88, y + 15, bx + 164, y + 51), "编辑", (244, 245, 246), INK, outline=(207, 215, 219))
        button(d, (bx + 176, y + 15, bx + 252, y + 51), "删除", (253, 240, 240), MARK, outline=(240, 200, 200))
        if r == 0:
            copy_box = box
            key_row = (x0 + 6, y + 4, x1 - 6, y + row_h - 4)
    d.text((x0, top + 50 + 3 * row_h + 20), "共 3 条", font=font(17), fill=MUTED)

    # Marks: the menu item, the key row, the copy button.
    d.rounded_rectangle((8, 140 + 58, 232, 140 + 58 + 56), radius=10, outline=MARK, width=4)
    d.rounded_rectangle(key_row, radius=10, outline=MARK, width=4)
    cx0, cy0, cx1, cy1 = copy_box
    d.rounded_rectangle((cx0 - 8, cy0 - 8, cx1 + 8, cy1 + 8), radius=8, outline=MARK, width=4)

    # The same numbers at the marks and in the notes below the table.
    badge(d, (232, 140 + 58 + 28), 1)
    badge(d, (key_row[0], key_row[1]), 2)
    badge(d, (cx1 + 8, cy0 - 8), 3)
    notes_top = 600
    d.rounded_rectangle((x0, notes_top - 24, x1, h - 30), radius=12, fill=(255, 248, 246), outline=(244, 205, 200))
    notes = [
        "在左侧菜单进入「API 令牌」页面。",
        "找到要用的令牌（以 sk- 开头，状态为「启用」）。",
        "点击该行的「复制」，完整的 API 密钥即复制到剪贴板。",
        "回到 Kestrive「API 配置」页，粘贴到对应模型的输入框并点击保存。",
    ]
    for i, text in enumerate(notes):
        y = notes_top + i * 64
        badge(d, (x0 + 44, y + 14), i + 1)
        d.text((x0 + 80, y - 2), text, font=font(24), fill=INK)
    d.text((x0 + 80, notes_top + 4 * 64 - 6), "提示：密钥只在本机加密保存；如怀疑泄露，请在此页删除后重新创建。",
           font=font(19), fill=MUTED)
    return img


def support_picture(wechat):
    img = Image.new("RGB", SUPPORT_SIZE, (255, 255, 255))
    d = ImageDraw.Draw(img)
    w, h = SUPPORT_SIZE

    d.rectangle((0, 0, w, 190), fill=(15, 118, 110))
    centred(d, (0, 40, w, 110), "Fendral 售后支持", font(58), (255, 255, 255))
    centred(d, (0, 112, w, 160), "Kestrive 使用问题 · 充值与令牌咨询", font(30), (204, 236, 232))

    qr = qrcode.QRCode(error_correction=qrcode.constants.ERROR_CORRECT_Q, box_size=1, border=4)
    qr.add_data(wechat)
    qr.make(fit=True)
    modules = qr.get_matrix()
    side = 580
    box = side // len(modules)
    code = qr.make_image(fill_color="black", back_color="white").get_image().convert("RGB")
    code = code.resize((box * len(modules),) * 2, Image.NEAREST)
    left = (w - code.width) // 2
    top = 230 + (side - code.height) // 2
    d.rounded_rectangle((left - 18, top - 18, left + code.width + 18, top + code.height + 18), radius=18,
                        outline=(207, 215, 219), width=3)
    img.paste(code, (left, top))

    y = 230 + side + 40
    centred(d, (0, y, w, y + 60), "微信扫一扫，添加售后客服", font(46), (38, 41, 44))
    centred(d, (0, y + 76, w, y + 130), "微信号：" + wechat, font(40), (29, 80, 133))
    centred(d, (0, y + 150, w, y + 190), "工作时间：每天 9:00 – 23:00", font(30), (112, 120, 128))
    centred(d, (0, y + 196, w, y + 236), "添加时请备注「Kestrive」", font(30), (112, 120, 128))
    return img


def check_qr(path, wechat):
    # A read-back with zbarimg where it is installed: the code must scan.
    if not shutil.which("zbarimg"):
        print("zbarimg not found: QR read-back skipped", file=sys.stderr)
        return
    out = subprocess.run(["zbarimg", "--raw", "-q", str(path)], capture_output=True, text=True)
    if out.returncode != 0 or out.stdout.strip() != wechat:
        sys.exit(f"QR read-back of {path} gave {out.stdout.strip()!r}, expected {wechat!r}")


def png_bytes(width, height, rgb):
    """8-bit RGB PNG, rows unfiltered in one zlib stream at level 9: for this
    flat drawing about a quarter smaller than the encoder's adaptive filters,
    and the program carries the file."""
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    stride = width * 3
    rows = b"".join(b"\0" + rgb[y * stride:(y + 1) * stride] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--wechat", default=None, help="support WeChat ID (default: the CMake setting's default)")
    ap.add_argument("--out", default=str(ROOT / "assets"), help="output folder")
    args = ap.parse_args()
    wechat = args.wechat if args.wechat is not None else default_wechat()
    if not wechat:
        sys.exit("the WeChat ID is empty")
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    example = out / "api-example.png"
    picture = api_example().convert("RGB")
    example.write_bytes(png_bytes(picture.width, picture.height, picture.tobytes()))

    support = out / "support-qr.jpg"
    support_picture(wechat).save(support, "JPEG", quality=90, subsampling=0, progressive=False, optimize=False,
                                 comment=wechat.encode("utf-8"))
    check_qr(support, wechat)
    print(f"wrote {example} and {support}")


if __name__ == "__main__":
    main()
