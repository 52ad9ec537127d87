-- Raises a table, not a string: the message must still be readable.
error({})
