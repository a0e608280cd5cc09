// Placeholder until the native Fernet layer lands.
