#pragma once

class QWidget;

// The frame around the toolbar button that has the keyboard focus. A flat
// button shows the focus only faintly in some styles; this one is a line in
// the palette's highlight colour along the button's edge, which reads on
// light and dark palettes alike. It follows the focus while a button of
// toolbar (one of its direct children) has it, and is hidden otherwise. The
// frame is a child of toolbar and goes with it; it is left out of what
// assistive technology is shown.
void FollowToolbarFocus(QWidget* toolbar);
