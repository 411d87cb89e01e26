# A local SMTP server with implicit TLS and a login, for the mail tests.
# Arguments: host port certificate key outdir user password
import os
import signal
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

host, port, cert, key, outdir, user, password = sys.argv[1:8]


class Keep:
    async def handle_DATA(self, server, session, envelope):
        count = len([n for n in os.listdir(outdir) if n.endswith(".eml")])
        path = os.path.join(outdir, "%04d.eml" % count)
        head = "X-Envelope-From: %s\r\nX-Envelope-To: %s\r\n" % (envelope.mail_from, ",".join(envelope.rcpt_tos))
        with open(path + ".part", "wb") as f:
            f.write(head.encode() + envelope.original_content)
        os.rename(path + ".part", path)
        return "250 OK"


def check(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user \
            and auth_data.password.decode() == password:
        return AuthResult(success=True)
    return AuthResult(success=False, handled=False)


context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)
controller = Controller(Keep(), hostname=host, port=int(port), ssl_context=context,
                        authenticator=check, auth_required=True, auth_require_tls=False)
controller.start()
print("ready", flush=True)
signal.sigwait([signal.SIGTERM, signal.SIGINT])
controller.stop()
