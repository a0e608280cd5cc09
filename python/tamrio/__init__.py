"""Screen recognition for a Pokémon battle game.

``tamrio.optera`` holds the recognisers; importing it loads the template
repository ``tamrio.repos`` and the matching utilities ``tamrio.utils``.
"""
