// Zip archive wrapper.
