"""Screen recognition for a Pokémon battle game.

``tamrio.optera`` holds the recognisers; importing it loads the template
repository ``tamrio.repos`` and the matching utilities ``tamrio.utils``.
``tamrio.capture`` makes captures of any size, with black bars or
limited-range levels, into the 1920 x 1080 screenshots they read.
"""
