"""How sessions begin and end: the registry of open sessions, the signals
that end a program, and the guardian process that stops stimulation when
the program dies or hangs. Nothing here imports the session."""
