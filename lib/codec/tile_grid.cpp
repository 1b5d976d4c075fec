// Tile grid.
