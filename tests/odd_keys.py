"""Keys whose own hash or equality differs from their base type's: a look-up
by an exact copy of such a key does not find it."""


class Caseless(str):
    """A str key with its own hash and equality."""

    def __hash__(self):
        return hash(self.lower())

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()


class OddInt(int):
    """An int key with its own hash."""

    def __hash__(self):
        return 7

    def __eq__(self, other):
        return int(self) == other
