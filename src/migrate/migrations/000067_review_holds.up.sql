-- A mode that the tool review or a catalogue quarantine wrote, rather than the user: review_hold
-- is 1 on such a row and prior_mode keeps the mode that stood before it (NULL when none did), so
-- an approval lifts exactly that hold and leaves the user's own modes alone.
ALTER TABLE ruleset_tool_overrides ADD COLUMN review_hold INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ruleset_tool_overrides ADD COLUMN prior_mode TEXT;
