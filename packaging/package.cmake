# Linux packaging (filled in below).
