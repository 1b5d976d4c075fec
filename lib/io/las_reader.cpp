// LAS reader.
