-- Ends through os.exit with its own code, after some output.
print("before exit")
os.exit(7)
