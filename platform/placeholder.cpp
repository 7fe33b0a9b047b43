// Keeps the platform library non-empty while its seams are being filled in.
