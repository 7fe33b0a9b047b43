// Keeps the test kit non-empty while its fakes are being filled in.
