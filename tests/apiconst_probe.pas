{ Prints a few constants of the generated unit "apiconst", one
  "name=value" line each, for tests/fpc_apiconst_test.cpp. }
program apiconst_probe;

uses
  apiconst;

begin
  WriteLn('ServerName=', ServerName);
  WriteLn('SMTPPort=', SMTPPort);
  WriteLn('MailFolder=', MailFolder);
  WriteLn('AdministratorEmail=', AdministratorEmail);
  WriteLn('DomainExpirationDate=', DomainExpirationDate);
  WriteLn('u_Password=', u_Password);
  WriteLn('u_ExpirationDate=', u_ExpirationDate);
  WriteLn('u_ListMembers=', u_ListMembers);
end.
