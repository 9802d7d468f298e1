# Stores feed connections for one person straight into the database, sealed as the add form seals
# them, without the form's check of each feed:
#   /usr/bin/python3 store_feeds.py DATABASE DATA-KEY EMAIL ADDRESS...
import base64, os, sqlite3, sys, uuid
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

database, key, email, *addresses = sys.argv[1:]
aead = AESGCM(base64.b64decode(key))
db = sqlite3.connect(database, timeout=30)
owner = db.execute("SELECT id FROM users WHERE email = ?", (email,)).fetchone()[0]
for n, address in enumerate(addresses):
    cid = str(uuid.uuid4())
    nonce = os.urandom(12)
    sealed = nonce + aead.encrypt(nonce, address.encode(), f"calendar-connection:{cid}:address".encode())
    db.execute("INSERT INTO calendar_connections (id, owner_id, kind, label, color, address_cipher, created_at) "
               "VALUES (?, ?, 'ics', ?, 4, ?, '2026-01-01T00:00:00.000Z')", (cid, owner, f"Feed {n}", sealed))
db.commit()
