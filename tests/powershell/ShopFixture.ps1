# The local shop for a Pester file: started on free ports with test faults,
# its fault list and request log, and runs under a changed environment.
# Dot-source it in BeforeAll; KESTRIVE_SHOP_EXE and KESTRIVE_SHOP_ROOT name the
# shop program and the publish folder it serves.

function Start-TestShop([string]$Folder) {
    $ports = Join-Path $Folder 'ports'
    $process = Start-Process -FilePath $env:KESTRIVE_SHOP_EXE -PassThru -RedirectStandardOutput (Join-Path $Folder 'shop.out') `
        -ArgumentList @('--root', $env:KESTRIVE_SHOP_ROOT, '--vip-port', '0', '--tokyo-port', '0', '--port-file', $ports, '--test-faults')
    for ($i = 0; $i -lt 100 -and -not (Test-Path -LiteralPath $ports); $i++) { Start-Sleep -Milliseconds 100 }
    $lines = Get-Content -LiteralPath $ports
    [pscustomobject]@{ Process = $process
        Vip = ($lines -match '^vip ')[0].Substring(4); Tokyo = ($lines -match '^tokyo ')[0].Substring(6) }
}

function Set-ShopFaults($Shop, [object[]]$Faults) {
    [void](Invoke-RestMethod -Method Post -Uri "$($Shop.Vip)/_shop/faults" -ContentType 'application/json' `
        -Body (ConvertTo-Json -InputObject @($Faults) -Depth 4))
}

# The requests the shop saw whose path is like the pattern, oldest first.
function Get-ShopRequests($Shop, [string]$Like = '*') {
    $all = Invoke-RestMethod -Uri "$($Shop.Vip)/_shop/requests"
    foreach ($request in $all) { if ($request.path -like $Like) { $request } }
}

# Runs the block with the variables set ($null: removed), then puts them back.
function Invoke-WithEnvironment([hashtable]$Variables, [scriptblock]$Block) {
    $saved = @{}
    foreach ($k in $Variables.Keys) {
        $saved[$k] = [Environment]::GetEnvironmentVariable($k)
        [Environment]::SetEnvironmentVariable($k, $Variables[$k])
    }
    try { & $Block } finally {
        foreach ($k in $saved.Keys) { [Environment]::SetEnvironmentVariable($k, $saved[$k]) }
    }
}
