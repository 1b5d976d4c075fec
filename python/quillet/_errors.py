"""The exception of the quillet module."""


class Error(Exception):
    """A call of the library failed.

    status: the library's status number (see quillet.h); text: what it means,
    with the file concerned.
    """

    def __init__(self, status, text):
        super().__init__(status, text)
        self.status = status
        self.text = text

    def __str__(self):
        return f"{self.text} (status {self.status})"
