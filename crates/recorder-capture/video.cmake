# Video capture: X11 stream, fallback grabber, pacing, source listing, game hint.
