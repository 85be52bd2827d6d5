#!/usr/bin/python3
"""Draw the Quorvel window icon (a white picture glyph on a rounded blue square) into img.png."""
from pathlib import Path

from PIL import Image, ImageDraw

SIZE = 90          # final icon size in pixels
SCALE = 4          # supersampling factor for antialiasing
BLUE = (88, 131, 255, 255)
WHITE = (255, 255, 255, 255)


def s(*values):
    """Scale final-size coordinates up to the drawing canvas."""
    return [v * SCALE for v in values]


def main():
    img = Image.new("RGBA", (SIZE * SCALE, SIZE * SCALE), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)

    # Background: rounded square filling the whole icon.
    d.rounded_rectangle(s(0, 0, SIZE - 1, SIZE - 1), radius=18 * SCALE, fill=BLUE)

    # Picture frame: 56 x 44 outline, centred, 4 px line.
    left, top, right, bottom = 17, 23, 73, 67
    d.rounded_rectangle(s(left, top, right, bottom), radius=7 * SCALE,
                        outline=WHITE, width=4 * SCALE)

    # Mountain: filled triangle standing on the inner bottom edge of the frame.
    d.polygon(s(23, 62, 40, 37, 57, 62), fill=WHITE)

    # Sun: filled circle in the upper right corner of the frame.
    cx, cy, r = 59, 36, 5
    d.ellipse(s(cx - r, cy - r, cx + r, cy + r), fill=WHITE)

    out = Path(__file__).resolve().parent / "img.png"
    img.resize((SIZE, SIZE), Image.LANCZOS).save(out)


if __name__ == "__main__":
    main()
