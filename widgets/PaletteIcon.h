#pragma once

#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QString>

class QPalette;

// Pictures that follow the window's palette. Their SVG files draw the parts
// that must read against the window's background (outlines, the gear, the
// door's frame, the program's name) in `currentColor`; those parts are drawn
// in the palette's window text colour, so a picture made for a light window
// does not vanish on a dark one. Coloured parts keep their colours.

// The SVG file's text with `currentColor` replaced by ink; empty when the
// file cannot be read.
QByteArray InkedSvg(const QString& fileName, const QColor& ink);

// The ink for a palette: its window text colour.
QColor PaletteInk(const QPalette& palette);

// An icon drawn from the SVG file in ink, sharp at every size and device
// pixel ratio (it is drawn at the size asked for, not scaled from one
// picture).
QIcon InkedSvgIcon(const QString& fileName, const QColor& ink);

// An icon drawn from the SVG file as it is, the same way. Unlike QIcon's own
// loading of an .svg file, it needs no icon engine plugin (one library fewer
// to find and load at start).
QIcon SvgIcon(const QString& fileName);
