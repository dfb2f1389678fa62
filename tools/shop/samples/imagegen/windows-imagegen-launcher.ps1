# Sample image-generation setup script of the local shop. It changes nothing:
# it redeems the ticket that the launcher hands over in QUORVEL_IMAGEGEN_TICKET
# at the origin it was downloaded from, and says what the real setup would do.
$ErrorActionPreference = 'Stop'
$ticket = $env:QUORVEL_IMAGEGEN_TICKET
$origin = ([Uri]$env:BOOTSTRAP_URL).GetLeftPart([UriPartial]::Authority)
Write-Host "Sample image generation setup from $origin."
if ([string]::IsNullOrEmpty($ticket)) {
    Write-Host 'No ticket: the real setup would install the gpt-image-25-responses skill without configuring an API key.'
    exit 0
}
try {
    $answer = Invoke-RestMethod -Method Post -Uri "$origin/installer-api/redeem" -ContentType 'application/json' `
        -Body (ConvertTo-Json @{ ticket = $ticket }) -UseBasicParsing -TimeoutSec 30
} catch {
    Write-Host '[error] The ticket could not be redeemed (expired or already used). Nothing was changed.'
    exit 3
}
$key = [string]$answer.apiKey
Write-Host "Ticket redeemed: an API key of $($key.Length) characters was received (not shown)."
Write-Host 'The real setup would configure the Responses image environment and install the gpt-image-25-responses skill; nothing was changed.'
exit 0
