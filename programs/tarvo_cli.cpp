// tarvo_cli.cpp - the tarvo command-line tool (placeholder until the
// command line lands).
int main() { return 0; }
