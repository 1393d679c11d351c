#!/usr/bin/python3
"""Makes the image files of tests/capture/images with other writers than FFmpeg, and the pixels a
second decoder reads from each.

Run from anywhere with Debian's python3 and python3-pil, imagemagick, libtiff-tools, icoutils,
libjpeg-turbo-progs and webp installed; it rewrites every file here (the tools need not be installed
to run the tests). The files are small pictures of 21 x 13 pixels (no multiple of 8 or 16, so
tiles, strips, blocks and bitmap rows all end part-way).

For each file <name> it writes <name>.rgba: the straight RGBA rows a second decoder reads
(Pillow; ImageMagick for CMYK, whose conversion to RGB Pillow does differently). For a lossless
file the script also checks that those pixels are the picture it was made from, so the reference
is no decoder's opinion there. README.md lists each file with the command and tool versions
that made it, and every file is copied into fuzz/corpus/image_file/ as a seed.
"""
import os
import shutil
import subprocess
import sys

from PIL import Image, __version__ as PILLOW_VERSION

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "..", "..", "fuzz", "corpus", "image_file")
W, H = 21, 13
ICON_COLOURS = [(230, 25, 75), (60, 180, 75), (255, 225, 25), (0, 130, 200), (245, 130, 48),
                (145, 30, 180), (70, 240, 240), (240, 50, 230), (210, 245, 60), (0, 128, 128),
                (170, 110, 40), (128, 0, 0)]


def picture(pixel):
    im = Image.new("RGBA", (W, H))
    for y in range(H):
        for x in range(W):
            im.putpixel((x, y), pixel(x, y))
    return im


def sources():
    """The pictures the files are made from, by name."""
    def alpha(x, y):
        if x < 7:
            return 255
        if x < 14:
            return 0 if y < 6 else 255
        return 40 + 16 * y
    rgba = picture(lambda x, y: (12 * x, 19 * y, 200 - 5 * x, alpha(x, y)))
    # Icon masks are one bit: fully transparent or opaque, 12 colours (a 4-bit palette holds them).
    icon = picture(lambda x, y: ICON_COLOURS[(x // 4 + 2 * (y // 4)) % 12] +
                   ((0,) if (x + y) % 5 == 0 or (4 <= x < 9 and 3 <= y < 8) else (255,)))
    return {
        "rgba": rgba,
        "opaque": picture(lambda x, y: (12 * x, 19 * y, 200 - 5 * x, 255)),
        "other": picture(lambda x, y: (10, 200, 30, 255)),
        "icon": icon,
        "icon-opaque": picture(lambda x, y: icon.getpixel((x, y))[:3] + (255,)),
        "icon-two": picture(lambda x, y: ((255, 255, 255) if (x // 3 + y // 2) % 2 else (0, 0, 0)) +
                            ((0,) if 6 <= x < 12 and 4 <= y < 9 else (255,))),
        "bilevel": picture(lambda x, y: ((255, 255, 255) if (x // 3 + y // 2) % 2 else (0, 0, 0)) + (255,)),
        # The first frame of an animation placed at 4,2 on a bigger canvas: the rest is transparent.
        "framed": picture(lambda x, y: (12 * x, 19 * y, 200 - 5 * x, 255) if 4 <= x < 19 and 2 <= y < 11
                          else (0, 0, 0, 0)),
        "grey": picture(lambda x, y: (12 * x + y, 12 * x + y, 12 * x + y, 255)),
    }


def zero_alpha_icon(src):
    """An icon of one 32-bit bitmap whose alpha bytes are all 0, with its 1-bit AND mask: the form
    icon editors wrote before bitmaps carried alpha, which icon readers draw through the mask."""
    rows = b""
    for y in reversed(range(H)):
        rows += b"".join(bytes((b, g, r, 0)) for r, g, b, _ in (src.getpixel((x, y)) for x in range(W)))
    mask = b""
    stride = (W + 31) // 32 * 4
    for y in reversed(range(H)):
        bits = bytearray(stride)
        for x in range(W):
            if src.getpixel((x, y))[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    info = (40).to_bytes(4, "little") + W.to_bytes(4, "little") + (2 * H).to_bytes(4, "little")
    info += (1).to_bytes(2, "little") + (32).to_bytes(2, "little") + bytes(24)
    entry = info + rows + mask
    head = bytes((0, 0, 1, 0, 1, 0, W, H, 0, 0, 1, 0, 32, 0))
    return head + len(entry).to_bytes(4, "little") + (22).to_bytes(4, "little") + entry


# name, source picture, how the file is made ({src} a PNG of the source, {tif} an uncompressed RGB
# TIFF of it, {ppm} a PPM of it, {other} a PNG of the picture "other", {crop} a PNG of the framed
# part of "framed", {work} the scratch folder, {out} the file), lossless, reference decoder.
FILES = [
    # TIFF: FFmpeg 5.1 returned black pictures for JPEG-compressed and tiled files.
    ("tiff-jpeg-ycbcr-magick.tif", "opaque", "convert {src} -compress JPEG -quality 92 {out}", False, "pillow"),
    ("tiff-jpeg-rgb-tiffcp.tif", "opaque", "tiffcp -c jpeg:r:92 {tif} {out}", False, "pillow"),
    ("tiff-jpeg-ycbcr-tiffcp.tif", "opaque", "tiffcp -c jpeg:92 {tif} {out}", False, "pillow"),
    ("tiff-tiles-lzw-magick.tif", "rgba", "convert {src} -define tiff:tile-geometry=16x16 -compress LZW {out}",
     True, "pillow"),
    ("tiff-tiles-zip-tiffcp.tif", "opaque", "tiffcp -t -w 16 -l 16 -c zip {tif} {out}", True, "pillow"),
    # TIFF variants FFmpeg read right, kept right.
    ("tiff-lzw-rgba-magick.tif", "rgba", "convert {src} -compress LZW {out}", True, "pillow"),
    ("tiff-planar-packbits-tiffcp.tif", "opaque", "tiffcp -p separate -c packbits {tif} {out}", True, "pillow"),
    ("tiff-big-endian-zip-magick.tif", "rgba", "convert {src} -endian MSB -compress Zip {out}", True, "pillow"),
    ("tiff-16bit-magick.tif", "rgba", "convert {src} -depth 16 -compress Zip {out}", True, "pillow"),
    ("tiff-grey-magick.tif", "grey", "convert {src} -colorspace Gray -compress LZW {out}", True, "pillow"),
    ("tiff-palette-magick.tif", "icon-opaque", "convert {src} -type Palette -compress LZW {out}", True, "pillow"),
    ("tiff-g4-magick.tif", "bilevel", "convert {src} -monochrome -compress Group4 {out}", True, "pillow"),
    ("tiff-cmyk-magick.tif", "opaque", "convert {src} -colorspace CMYK -compress LZW {out}", False, "magick"),
    ("tiff-two-pages-magick.tif", "rgba", "convert {src} {other} -compress LZW {out}", True, "pillow"),
    # Rows as stored whatever the Orientation tag says (bottom row first here), as FFmpeg read them
    # and as the other formats' orientation tags are left alone; Pillow flips this one.
    ("tiff-orientation-4-tiffset.tif", "rgba", "convert {src} -compress LZW {out} && tiffset -s 274 4 {out}", True,
     "source"),
    # Icons: FFmpeg 5.1 ignores the AND mask of entries below 32 bits.
    ("icon-1bit-icotool.ico", "icon-two", "icotool -c -b 1 -o {out} {src}", True, "pillow"),
    ("icon-4bit-icotool.ico", "icon", "icotool -c -b 4 -o {out} {src}", True, "pillow"),
    ("icon-8bit-icotool.ico", "icon", "icotool -c -b 8 -o {out} {src}", True, "pillow"),
    ("icon-24bit-icotool.ico", "icon", "icotool -c -b 24 -o {out} {src}", True, "pillow"),
    ("icon-32bit-icotool.ico", "icon", "icotool -c -b 32 -o {out} {src}", True, "pillow"),
    # Pillow draws this one fully transparent (it ignores the mask of a 32-bit entry), so its
    # reference is the picture written into it.
    ("icon-32bit-zero-alpha.ico", "icon", "zero_alpha_icon", True, "source"),
    ("icon-png-pillow.ico", "rgba", "pillow:ICO", True, "pillow"),
    # JPEG: FFmpeg decodes Adobe's YCCK form full range.
    ("jpeg-ycck-magick.jpg", "opaque", "convert {src} -colorspace CMYK -define jpeg:colorspace=5 -quality 95 {out}",
     False, "magick"),
    ("jpeg-cmyk-magick.jpg", "opaque", "convert {src} -colorspace CMYK -quality 95 {out}", False, "magick"),
    ("jpeg-cjpeg.jpg", "opaque", "cjpeg -quality 92 -outfile {out} {ppm}", False, "pillow"),
    ("jpeg-progressive-cjpeg.jpg", "opaque", "cjpeg -quality 92 -progressive -outfile {out} {ppm}", False, "pillow"),
    ("jpeg-grey-cjpeg.jpg", "grey", "cjpeg -grayscale -quality 92 -outfile {out} {ppm}", False, "pillow"),
    ("jpeg-pillow.jpg", "opaque", "pillow:JPEG", False, "pillow"),
    # WebP: FFmpeg 5.1 reads no animation.
    ("webp-lossy-cwebp.webp", "opaque", "cwebp -quiet -q 92 {src} -o {out}", False, "pillow"),
    ("webp-lossless-alpha-cwebp.webp", "rgba", "cwebp -quiet -lossless -exact {src} -o {out}", True, "pillow"),
    ("webp-animated-img2webp.webp", "rgba", "img2webp -lossless {src} -lossy {other} -o {out}", True,
     "pillow"),
    # Pillow and ImageMagick fill the canvas around this first frame opaque black (the frames carry no
    # alpha, so they drop the canvas's); libwebp's own animation decoder and browsers leave it
    # transparent, the background colour being only a hint.
    ("webp-animated-offset-webpmux.webp", "framed",
     "cwebp -quiet -lossless {crop} -o {work}/f1.webp && cwebp -quiet -lossless {other} -o {work}/f2.webp && "
     "webpmux -frame {work}/f1.webp +100+4+2 -frame {work}/f2.webp +100+0+0 -loop 0 -bgcolor 255,255,255,255 "
     "-o {out}", True, "source"),
    # PNG, GIF and BMP of other writers.
    ("png-palette-alpha-magick.png", "icon", "convert {src} PNG8:{out}", True, "pillow"),
    ("png-rgba-pillow.png", "rgba", "pillow:PNG", True, "pillow"),
    ("gif-magick.gif", "icon", "convert {src} {out}", True, "pillow"),
    ("bmp-rgba-magick.bmp", "rgba", "convert {src} {out}", True, "pillow"),
]



# ---- Colour edges of lossy JPEG and WebP; BMP and icon variants ----------------------------------
# Lossy pictures are judged at sharp colour edges, not only on ramps that any interpolation passes;
# the BMP and icon files are variants FFmpeg's decoders read otherwise than the reference decoders.

def edge_sources():
    """8-pixel squares of saturated colours, their vertical edges where an encoder's blocks end and
    their horizontal ones inside a pair of chroma rows (the squares start 3 rows up); and a picture
    3 pixels wide of a colour per pixel, whose chroma rows are 2 samples wide."""
    narrow = Image.new("RGBA", (3, H))
    for y in range(H):
        for x in range(3):
            narrow.putpixel((x, y), ICON_COLOURS[(x + 3 * (y // 3)) % 12] + (255,))
    return {"squares": picture(lambda x, y: ICON_COLOURS[(x // 8 + 3 * ((y + 3) // 8)) % 12] + (255,)),
            "narrow": narrow}


def v4_rgb32_bitmap(src):
    """A 32-bit BI_RGB bitmap with a V4 header (108 bytes) whose fourth bytes hold the source's alpha.
    BI_RGB has no alpha mask, so Pillow and ImageMagick both draw it opaque."""
    rows = b""
    for y in reversed(range(H)):
        rows += b"".join(bytes((b, g, r, a)) for r, g, b, a in (src.getpixel((x, y)) for x in range(W)))
    info = (108).to_bytes(4, "little") + W.to_bytes(4, "little") + H.to_bytes(4, "little")
    info += (1).to_bytes(2, "little") + (32).to_bytes(2, "little") + (0).to_bytes(4, "little")
    info += len(rows).to_bytes(4, "little") + bytes(16)
    info += b"".join(m.to_bytes(4, "little") for m in (0xFF0000, 0xFF00, 0xFF, 0xFF000000))
    info += b"BGRs" + bytes(48)
    assert len(info) == 108
    offset = 14 + len(info)
    return b"BM" + (offset + len(rows)).to_bytes(4, "little") + bytes(4) + offset.to_bytes(4, "little") + info + rows


def top_down(icon):
    """The icon with its first bitmap stored top-down: a negative height, the colour rows and the
    mask's rows each top row first."""
    size = int.from_bytes(icon[14:18], "little")
    at = int.from_bytes(icon[18:22], "little")
    entry = bytearray(icon[at:at + size])
    header = int.from_bytes(entry[0:4], "little")
    width = int.from_bytes(entry[4:8], "little", signed=True)
    height = int.from_bytes(entry[8:12], "little", signed=True) // 2
    bits = int.from_bytes(entry[14:16], "little")
    colours = int.from_bytes(entry[32:36], "little") or (1 << bits if bits <= 8 else 0)
    stride, mask_stride = (width * bits + 31) // 32 * 4, (width + 31) // 32 * 4
    rows_at = header + 4 * colours
    mask_at = rows_at + stride * height

    def reversed_rows(start, row_bytes):
        rows = [entry[start + i * row_bytes:start + (i + 1) * row_bytes] for i in range(height)]
        return b"".join(reversed(rows))

    entry[8:12] = (-2 * height).to_bytes(4, "little", signed=True)
    entry[rows_at:mask_at] = reversed_rows(rows_at, stride)
    entry[mask_at:mask_at + mask_stride * height] = reversed_rows(mask_at, mask_stride)
    return icon[:at] + bytes(entry) + icon[at + size:]


def top_down_bitmap(bmp):
    """The BMP file with its rows stored top row first (a negative height)."""
    at = int.from_bytes(bmp[10:14], "little")
    width = int.from_bytes(bmp[18:22], "little", signed=True)
    height = int.from_bytes(bmp[22:26], "little", signed=True)
    bits = int.from_bytes(bmp[28:30], "little")
    stride = (width * bits + 31) // 32 * 4
    rows = [bmp[at + i * stride:at + (i + 1) * stride] for i in range(height)]
    head = bytearray(bmp[:at])
    head[22:26] = (-height).to_bytes(4, "little", signed=True)
    return bytes(head) + b"".join(reversed(rows)) + bmp[at + stride * height:]


def write_variant(how, pictures, work, out):
    """Writes the files of this section that no single command makes; returns (tool, how it is
    shown in README.md), or None for any other file."""
    if how == "v4_rgb32_bitmap":
        with open(out, "wb") as f:
            f.write(v4_rgb32_bitmap(pictures["rgba"]))
        return "make.py", "make.py writes it byte by byte (v4_rgb32_bitmap)"
    if how == "top_down_argb4444":
        made = os.path.join(work, "bottom-up.bmp")
        run(f"convert {os.path.join(work, 'rgba.png')} -define bmp:subtype=ARGB4444 {made}")
        with open(made, "rb") as f, open(out, "wb") as g:
            g.write(top_down_bitmap(f.read()))
        return "convert", ("convert rgba.png -define bmp:subtype=ARGB4444 bottom-up.bmp, then make.py stores it "
                           "top-down (top_down_bitmap)")
    if how.startswith("top_down:"):
        bits = how.split(":")[1]
        made = os.path.join(work, "bottom-up.ico")
        run(f"icotool -c -b {bits} -o {made} {os.path.join(work, 'icon.png')}")
        with open(made, "rb") as f, open(out, "wb") as g:
            g.write(top_down(f.read()))
        return "icotool", f"icotool -c -b {bits} -o bottom-up.ico icon.png, then make.py stores it top-down (top_down)"
    return None


def magick_alpha_widened(path):
    """ImageMagick's pixels of a 16-bit bitmap with an alpha mask, its fields widened to full scale.
    ImageMagick 6 widens an n-bit alpha by shifting it left (full alpha of 4 bits reads 240, of 1
    bit 128), and a 4-bit colour too; the engine scales alpha (full alpha stays opaque) and repeats a
    colour field's bits (4 bits: F -> FF), as Pillow and browsers read a 4-bit field and ImageMagick
    and FFmpeg a 5-bit one."""
    out = bytearray(reference(path, "magick"))
    bits = {0xF000: 4, 0x8000: 1}[int.from_bytes(open(path, "rb").read()[66:70], "little")]
    for i in range(0, len(out), 4):
        assert out[i + 3] % (1 << (8 - bits)) == 0, "ImageMagick no longer shifts alpha"
        full = (1 << bits) - 1
        out[i + 3] = ((out[i + 3] >> (8 - bits)) * 255 + full // 2) // full
        if bits == 4:  # ARGB4444: colour fields of 4 bits
            for c in range(3):
                assert out[i + c] % 16 == 0, "ImageMagick no longer shifts 4-bit colour"
                out[i + c] |= out[i + c] >> 4
    return bytes(out)


# As FILES; the reference "magick-alpha" is magick_alpha_widened.
EDGE_AND_VARIANT_FILES = [
    # Lossy JPEG and WebP: libswscale's upsampling of their subsampled chroma put colour fringes at
    # these edges, 37 to 203 levels from libjpeg's own decode and 80 from libwebp's.
    ("jpeg-420-squares-cjpeg.jpg", "squares", "cjpeg -quality 92 -outfile {out} {ppm}", False, "pillow"),
    ("jpeg-422-squares-cjpeg.jpg", "squares", "cjpeg -quality 92 -sample 2x1 -outfile {out} {ppm}", False, "pillow"),
    ("jpeg-440-squares-cjpeg.jpg", "squares", "cjpeg -quality 92 -sample 1x2 -outfile {out} {ppm}", False, "pillow"),
    ("jpeg-411-squares-cjpeg.jpg", "squares", "cjpeg -quality 92 -sample 4x1 -outfile {out} {ppm}", False, "pillow"),
    # Factors FFmpeg has no pixel format for: it stretches those components itself.
    ("jpeg-410-squares-cjpeg.jpg", "squares", "cjpeg -quality 92 -sample 4x2 -outfile {out} {ppm}", False, "pillow"),
    ("jpeg-mixed-squares-cjpeg.jpg", "squares", "cjpeg -quality 92 -sample 2x2,1x2,1x1 -outfile {out} {ppm}", False,
     "pillow"),
    # libjpeg repeats chroma samples in rows of 2 samples or fewer instead of interpolating them.
    ("jpeg-420-narrow-cjpeg.jpg", "narrow", "cjpeg -quality 92 -outfile {out} {ppm}", False, "pillow"),
    ("jpeg-422-narrow-cjpeg.jpg", "narrow", "cjpeg -quality 92 -sample 2x1 -outfile {out} {ppm}", False, "pillow"),
    ("webp-lossy-squares-cwebp.webp", "squares", "cwebp -quiet -q 92 {src} -o {out}", False, "pillow"),
    # BMP: FFmpeg's decoder ignores a 16-bit bitmap's alpha mask, and takes the fourth byte of every
    # 32-bit BI_RGB bitmap for alpha.
    ("bmp-argb4444-magick.bmp", "rgba", "convert {src} -define bmp:subtype=ARGB4444 {out}", False, "magick-alpha"),
    ("bmp-argb1555-magick.bmp", "rgba", "convert {src} -define bmp:subtype=ARGB1555 {out}", False, "magick-alpha"),
    ("bmp-argb4444-top-down.bmp", "rgba", "top_down_argb4444", False, "magick-alpha"),
    ("bmp-v4-rgb32.bmp", "rgba", "v4_rgb32_bitmap", False, "pillow"),
    # Icons whose first bitmap is stored top-down: FFmpeg's icon demuxer hands on the negative
    # height, which FFmpeg refuses ("Picture size 21x4294967283 is invalid"). Pillow draws the
    # colours right-side up but the mask upside down, ImageMagick the whole picture upside down;
    # the reference is the picture written into them.
    ("icon-8bit-top-down.ico", "icon", "top_down:8", True, "source"),
    ("icon-32bit-top-down.ico", "icon", "top_down:32", True, "source"),
]

VARIANT_NOTES = """
The picture `narrow` is 3 x 13 pixels, its files too.

Two references of the files of the colour-edge and variant section: "ImageMagick, alpha at full
scale" for a 16-bit bitmap with an alpha mask, whose alpha ImageMagick 6 widens by a shift (full
4-bit alpha reads 240, full 1-bit alpha 128; Pillow refuses ARGB4444 and draws ARGB1555 opaque), and
a 4-bit colour field too, so make.py scales that alpha to full range and repeats a 4-bit colour's
bits (F -> FF), as browsers read them and the engine does; and the picture written into an icon
whose first bitmap is stored top-down, which Pillow draws with its mask upside down and ImageMagick
upside down whole. A 32-bit BI_RGB bitmap with a V4 header is drawn opaque by Pillow and
ImageMagick alike (BI_RGB has no alpha mask; with the 40-byte header ImageMagick, as FFmpeg, takes
the fourth bytes for alpha unless all are zero, Pillow does not).
"""


def visible(rgba):
    """The pixels with the colour of fully transparent ones dropped: writers store any colour there."""
    out = bytearray(rgba)
    for i in range(0, len(out), 4):
        if out[i + 3] == 0:
            out[i:i + 3] = b"\0\0\0"
    return bytes(out)


def run(command):
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)


def version(tool):
    lines = {
        "convert": lambda: subprocess.run(["convert", "-version"], capture_output=True, text=True).stdout.split("\n")[0],
        "tiffcp": lambda: subprocess.run(["tiffcp"], capture_output=True, text=True).stderr.split("\n")[0],
        "icotool": lambda: subprocess.run(["icotool", "--version"], capture_output=True, text=True).stdout.split("\n")[0],
        "cjpeg": lambda: subprocess.run(["cjpeg", "-version"], capture_output=True, text=True).stderr.split("\n")[0],
        "cwebp": lambda: "cwebp " + subprocess.run(["cwebp", "-version"], capture_output=True, text=True).stdout.strip(),
        "img2webp": lambda: "img2webp " + subprocess.run(["cwebp", "-version"], capture_output=True, text=True).stdout.strip(),
    }
    return lines[tool]().replace("Version: ", "").split(" x86_64")[0].strip() if tool in lines else "Pillow " + PILLOW_VERSION


def reference(path, decoder):
    if decoder == "magick-alpha":
        return magick_alpha_widened(path)
    if decoder == "magick":
        out = subprocess.run(["convert", path + "[0]", "-colorspace", "sRGB", "-depth", "8", "rgba:-"],
                             capture_output=True, check=True).stdout
        return out
    with Image.open(path) as im:
        im.seek(0)
        return im.convert("RGBA").tobytes()


def main():
    os.chdir(HERE)
    work = os.path.join(HERE, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    pictures = sources()
    pictures.update(edge_sources())
    for name, im in pictures.items():
        im.save(os.path.join(work, name + ".png"))
        im.convert("RGB").save(os.path.join(work, name + ".ppm"))
        im.convert("RGB").save(os.path.join(work, name + ".tif"))  # uncompressed, for tiffcp
        with open(name + ".rgba", "wb") as f:
            f.write(im.tobytes())
    pictures["framed"].crop((4, 2, 19, 11)).save(os.path.join(work, "framed-crop.png"))
    readme_rows = []
    for name, src, how, lossless, decoder in FILES + EDGE_AND_VARIANT_FILES:
        out = os.path.join(HERE, name)
        made = write_variant(how, pictures, work, out)
        if made:
            tool, shown = made
        elif how == "zero_alpha_icon":
            with open(out, "wb") as f:
                f.write(zero_alpha_icon(pictures[src]))
            tool, shown = "make.py", "make.py writes it byte by byte (zero_alpha_icon)"
        elif how.startswith("pillow:"):
            kind = how.split(":")[1]
            im = pictures[src]
            if kind == "JPEG":
                im.convert("RGB").save(out, "JPEG")
            elif kind == "ICO":
                im.save(out, kind, sizes=[im.size])
            else:
                im.save(out, kind)
            tool, shown = "pillow", f"Pillow's `Image.save` as {kind}"
        else:
            command = how.format(work=work, crop=os.path.join(work, "framed-crop.png"),
                                 src=os.path.join(work, src + ".png"), tif=os.path.join(work, src + ".tif"),
                                 ppm=os.path.join(work, src + ".ppm"), other=os.path.join(work, "other.png"),
                                 out=out)
            run(command)
            tool = how.split()[0]  # the first program of the command
            shown = how.format(work=".", crop="framed-crop.png", src=src + ".png", tif=src + ".tif", ppm=src + ".ppm", other="other.png", out=name)
        pixels = pictures[src].tobytes() if decoder == "source" else reference(out, decoder)
        if lossless and visible(pixels) != visible(pictures[src].tobytes()):
            sys.exit(f"{name}: the second decoder's pixels are not the source picture")
        with open(name + ".rgba", "wb") as f:
            f.write(pixels)
        shutil.copy(out, os.path.join(CORPUS, name))
        kept = {"source": "source picture (see above)", "pillow": "Pillow", "magick": "ImageMagick",
                "magick-alpha": "ImageMagick, alpha at full scale (see below)"}[decoder]
        if lossless and decoder != "source":
            kept = f"source picture = {kept}"
        readme_rows.append(f"| `{name}` | `{src}` | {shown} | {version(tool)} | {kept} |")
    readme_rows += depth_files(work, pictures)
    shutil.rmtree(work)
    with open("README.md", "w") as f:
        f.write(README_HEAD)
        f.write("\n".join(readme_rows) + "\n")
        f.write(VARIANT_NOTES)


# --- TIFF with transparency in CMYK, and sample depths libtiff's RGBA interface does not read ---
# libtiff's RGBA interface draws CMYK opaque whatever its alpha sample says and refuses 16-bit CMYK
# and samples of 3, 5 to 7 and 9 to 15 bits; the engine reads those itself (grey of more than one
# sample and RGB below 8 bits too). Pillow reads none of
# these files, so ImageMagick is the second decoder for CMYK with unassociated alpha, which it reads
# back to the source picture (the 8-bit file within the rounding of its inks), and for grey of 3
# and 16 bits, whose levels it truncates to 8 bits (72 for 72.9; the engine takes the nearest at
# every depth, as libtiff does for RGB of 16 bits).
# The 10, 12 and 14-bit files hold the source picture, each level at its nearest (a 170 as 682 of
# 1,023), and read back to it exactly at the nearest 8-bit level; ImageMagick reads some of them a
# level off (682 as 169), so their reference is the source picture.
DEPTH_FILES = [
    ("tiff-cmyk-alpha-magick.tif", "rgba", "convert {src} -alpha on -colorspace CMYK -compress LZW {out}", "magick"),
    ("tiff-cmyk-alpha-16bit-magick.tif", "rgba",
     "convert {src} -alpha on -colorspace CMYK -depth 16 -compress Zip {out}", "magick"),
    ("tiff-cmyk-alpha-planar-tiles-tiffcp.tif", "rgba",
     "convert {src} -alpha on -colorspace CMYK {work}/cmyk-alpha.tif && "
     "tiffcp -p separate -t -w 16 -l 16 -c zip {work}/cmyk-alpha.tif {out}", "magick"),
    # ImageMagick 6 writes associated CMYK alpha with only C, M and Y multiplied by it (K is left
    # as is) and reads such a file back otherwise again; TIFF's associated alpha has every colour
    # sample multiplied, as make.py writes it here, so the reference is the source picture.
    ("tiff-cmyk-associated-alpha.tif", "rgba", "associated_cmyk_tiff", "source"),
    ("tiff-rgba-10bit-magick.tif", "rgba", "convert {src} -depth 10 -compress Zip {out}", "source"),
    ("tiff-rgba-12bit-magick.tif", "rgba", "convert {src} -depth 12 -compress LZW {out}", "source"),
    ("tiff-rgba-14bit-magick.tif", "rgba", "convert {src} -depth 14 {out}", "source"),
    ("tiff-grey-3bit-magick.tif", "grey", "convert {src} -alpha off -colorspace Gray -depth 3 -compress LZW {out}",
     "magick"),
    # libtiff's RGBA interface draws grey of 16 bits opaque whatever its alpha says, and has no
    # reader for RGB below 8 bits.
    ("tiff-grey-alpha-16bit-magick.tif", "rgba", "convert {src} -colorspace Gray -depth 16 -compress Zip {out}",
     "magick"),
    ("tiff-rgb-4bit-magick.tif", "opaque", "convert {src} -alpha off -depth 4 -compress LZW {out}", "magick"),
]


def cmyk_of(r, g, b):
    """Inks of an RGB colour as ImageMagick separates them: K the darkness of the lightest channel."""
    k = 255 - max(r, g, b)
    if k == 255:
        return 0, 0, 0, 255
    return tuple(round((255 - v - k) * 255 / (255 - k)) for v in (r, g, b)) + (k,)


def associated_cmyk_tiff(src):
    """An uncompressed 8-bit CMYK TIFF whose fifth sample is associated alpha: every ink
    multiplied by it, as TIFF defines associated alpha."""
    pixels = b""
    for y in range(H):
        for x in range(W):
            r, g, b, a = src.getpixel((x, y))
            pixels += bytes(round(ink * a / 255) for ink in cmyk_of(r, g, b)) + bytes((a,))
    # (tag, type, values): type 3 SHORT, 4 LONG; every value list fits in the entry but bits.
    entries = [(256, 3, [W]), (257, 3, [H]), (258, 3, [8] * 5), (259, 3, [1]), (262, 3, [5]), (273, 4, [0]),
               (277, 3, [5]), (278, 3, [H]), (279, 4, [len(pixels)]), (284, 3, [1]), (338, 3, [1])]
    directory_end = 8 + 2 + 12 * len(entries) + 4
    bits_at, pixels_at = directory_end, directory_end + 10
    out = b"II*\0" + (8).to_bytes(4, "little") + len(entries).to_bytes(2, "little")
    for tag, kind, values in entries:
        out += tag.to_bytes(2, "little") + kind.to_bytes(2, "little") + len(values).to_bytes(4, "little")
        if tag == 258:
            out += bits_at.to_bytes(4, "little")
        elif tag == 273:
            out += pixels_at.to_bytes(4, "little")
        elif kind == 3:
            out += values[0].to_bytes(2, "little") + bytes(2)
        else:
            out += values[0].to_bytes(4, "little")
    out += bytes(4) + b"".join(v.to_bytes(2, "little") for v in [8] * 5)
    return out + pixels


def depth_files(work, pictures):
    """Makes DEPTH_FILES and their references; returns their README rows."""
    rows = []
    for name, src, how, decoder in DEPTH_FILES:
        out = os.path.join(HERE, name)
        if how == "associated_cmyk_tiff":
            with open(out, "wb") as f:
                f.write(associated_cmyk_tiff(pictures[src]))
            tool, shown = "make.py", "make.py writes it byte by byte (associated_cmyk_tiff)"
        else:
            run(how.format(work=work, src=os.path.join(work, src + ".png"), out=out))
            tool = how.split()[0]
            shown = how.format(work=".", src=src + ".png", out=name)
        pixels = pictures[src].tobytes() if decoder == "source" else reference(out, decoder)
        with open(name + ".rgba", "wb") as f:
            f.write(pixels)
        shutil.copy(out, os.path.join(CORPUS, name))
        kept = "source picture (see above)" if decoder == "source" else "ImageMagick"
        if decoder != "source" and visible(pixels) == visible(pictures[src].tobytes()):
            kept = "source picture = ImageMagick"
        rows.append(f"| `{name}` | `{src}` | {shown} | {version(tool)} | {kept} |")
    return rows


README_HEAD = """# Image files of other writers

Made by `make.py` (run it to remake them all). Each `<name>.rgba` holds the straight RGBA rows of
the 21 x 13 picture a second decoder reads from `<name>`; `<source>.rgba` are the pictures the files
were made from. The last column names that reference: "source picture = Pillow" when the file is
lossless and the second decoder read back exactly the source (the colour of fully transparent
pixels aside, which writers store as they like); the decoder whose pixels are kept for a lossy
file (Pillow, or ImageMagick for CMYK, whose conversion to RGB is the product of the inverted
inks, as the engine's); or "source picture (see above)" where the file means its source picture
but Pillow reads it otherwise: a 32-bit icon entry whose alpha is all zero (Pillow ignores its
mask), a TIFF whose Orientation tag says bottom row first (the engine keeps the rows as stored,
as FFmpeg did; Pillow flips them), the canvas around an animation's first frame (libwebp's own
animation decoder leaves it transparent; Pillow and ImageMagick fill it opaque black, as the
frames carry no alpha), TIFF samples of 10 to 14 bits (ImageMagick reads some a level off), and
CMYK with associated alpha (ImageMagick 6 takes it as multiplying C, M and Y but not K). Every
file is also a seed of the image fuzz target (fuzz/corpus/image_file).

| file | source | made with | version | reference |
|---|---|---|---|---|
"""

if __name__ == "__main__":
    main()
